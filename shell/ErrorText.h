#pragma once
// How an error's message and the application's title become the error box's text and caption.

#include <QString>

// The message with a period appended when its last character is above "." in code (letters,
// digits, "?", ":", anything beyond ASCII); unchanged when empty or ending in ".", "!", ",",
// "-", ")", a blank or another low sign.
QString ErrorBoxText(const QString &message);

// The application's title from the executable's path: the file name cut at its first ".",
// every character after the first in lower case. "/usr/bin/LISTEN.EXE" gives "Listen".
QString TitleFromExecutablePath(const QString &path);
