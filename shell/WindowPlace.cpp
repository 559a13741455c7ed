/*
 * Clamps each axis on its own, far edge first: at 1800, size 400 within 0..1920 gives 1520.
 */
#include "shell/WindowPlace.h"

#include <algorithm>

namespace {

int Axis(int at, int size, int from, int length) {
  return std::max(std::min(at, from + length - size), from);
}

}  // namespace

QPoint PlaceWithin(const QRect &frame, const QRect &available) {
  return {Axis(frame.x(), frame.width(), available.x(), available.width()),
          Axis(frame.y(), frame.height(), available.y(), available.height())};
}
