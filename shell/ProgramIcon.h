#pragma once
// The program's icon in every size it is installed in for the desktop, so that docks, task
// bars and window switchers show it drawn at their size rather than scaled up from 32 x 32.

#include <QIcon>

QIcon ProgramIcon();
