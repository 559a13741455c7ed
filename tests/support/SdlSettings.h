#pragma once
// Settings handed to SDL after it may have started. SDL 2 reads its environment at each use;
// SDL 3 (under sdl2-compat) reads a copy taken as it started, and its hints at each use.
#include <SDL.h>

#include <cstdlib>
#include <string>

// Where SDL's disk driver writes what the next device opened would play.
inline void UseSdlDiskFile(const std::string &path) {
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  SDL_SetHintWithPriority("SDL_AUDIO_DISK_OUTPUT_FILE", path.c_str(), SDL_HINT_OVERRIDE);
}
