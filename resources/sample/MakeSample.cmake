# Speaks the passages of this folder with espeak-ng and joins them into one mp3 with ffmpeg.
#   cmake -DESPEAK=<espeak-ng> -DFFMPEG=<ffmpeg> -DTEXTS=<this folder> -DWORK=<scratch folder>
#         -DOUTPUT=<file.mp3> -P MakeSample.cmake
# Every program is run directly, never through a shell.

# passage | voice | words a minute
set(passages
  "de-markt.txt|de|150"
  "fr-boulangerie.txt|fr+m3|155"
  "es-abuela.txt|es+f3|145"
  "de-zug.txt|de+f2|130"
  "fr-mer.txt|fr+f4|135"
  "es-biblioteca.txt|es+m2|170")

foreach(var ESPEAK FFMPEG TEXTS WORK OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeSample.cmake needs -D${var}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")

set(inputs)
set(streams)
set(n 0)
foreach(entry IN LISTS passages)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 text)
  list(GET fields 1 voice)
  list(GET fields 2 speed)
  # One sentence a line; a short pause after each, a longer one after the passage.
  file(STRINGS "${TEXTS}/${text}" sentences ENCODING UTF-8)
  list(JOIN sentences "<break time=\"700ms\"/>\n" body)
  set(ssml "${WORK}/${text}.ssml")
  file(WRITE "${ssml}" "<speak>\n${body}<break time=\"1800ms\"/>\n</speak>\n")
  set(wav "${WORK}/${text}.wav")
  execute_process(
    COMMAND "${ESPEAK}" -m -v "${voice}" -s "${speed}" -f "${ssml}" -w "${wav}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "espeak-ng failed on ${text}: ${err}")
  endif()
  list(APPEND inputs -i "${wav}")
  string(APPEND streams "[${n}:a]")
  math(EXPR n "${n} + 1")
endforeach()

# Written to a scratch file first, so a failed run leaves no half file that looks up to date.
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
set(partial "${WORK}/sample.part.mp3")
execute_process(
  COMMAND "${FFMPEG}" -nostdin -hide_banner -loglevel error -y ${inputs}
    -filter_complex "${streams}concat=n=${n}:v=0:a=1[out]" -map "[out]"
    -ar 44100 -ac 1 -c:a libmp3lame -b:a 64k
    -metadata "title=QUARNEVISTOL speech sample" -metadata "artist=espeak-ng"
    "${partial}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg failed: ${err}")
endif()
file(RENAME "${partial}" "${OUTPUT}")
