#pragma once
// Lets GoogleTest print Qt strings and points readably in failure messages.

#include <QPoint>
#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) {
  *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList &list, std::ostream *os) {
  *os << '[' << list.join(", ").toStdString() << ']';
}
inline void PrintTo(const QPoint &p, std::ostream *os) {
  *os << '(' << p.x() << ", " << p.y() << ')';
}
