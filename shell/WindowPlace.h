#pragma once
// Where the main window's outer frame goes on its screen: at the designed place where it fits
// the screen's available area, otherwise moved just enough to lie within it. A frame larger
// than the area keeps its top-left corner inside, so its title bar stays in reach.

#include <QPoint>
#include <QRect>

QPoint PlaceWithin(const QRect &frame, const QRect &available);
