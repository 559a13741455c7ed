/*
 * Fits the longer side first, then the other side if that still overflows the box.
 */
#include "shell/PictureFit.h"

QSize FitPicture(QSize picture, QSize box) {
  const qint64 pw = picture.width(), ph = picture.height();
  const qint64 bw = box.width(), bh = box.height();
  if (pw <= 0 || ph <= 0 || (pw <= bw && ph <= bh)) return picture;
  // Integer arithmetic: box / (pw / ph) truncated, without rounding trouble in doubles.
  qint64 w, h;
  if (pw > ph) {
    w = bw;
    h = bw * ph / pw;
    // A 400 x 300 picture in a 200 x 100 box gives 200 x 150, then 133 x 100.
    if (h > bh) {
      h = bh;
      w = bh * pw / ph;
    }
  } else {
    h = bh;
    w = bh * pw / ph;
    if (w > bw) {
      w = bw;
      h = bw * ph / pw;
    }
  }
  return QSize(static_cast<int>(w), static_cast<int>(h));
}
