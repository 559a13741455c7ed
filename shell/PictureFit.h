#pragma once
// Where a picture box draws its picture: at the box's top-left corner, unscaled when it fits,
// otherwise shrunk to the box with its aspect ratio kept, each size truncated to whole pixels.

#include <QSize>

QSize FitPicture(QSize picture, QSize box);
