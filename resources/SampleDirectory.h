#pragma once

#include <QString>

// The folder holding the speech sample shipped with the program: "samples" next to the program
// in the build tree, or share/quarnevistol/samples under the install prefix. Empty when neither
// exists.
QString SampleDirectory();
// The same, for a program living in programDir.
QString SampleDirectory(const QString &programDir);
