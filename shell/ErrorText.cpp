#include "shell/ErrorText.h"

QString ErrorBoxText(const QString &message) {
  // A character beyond one UTF-16 unit ends in a low surrogate, which is above "." as well.
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

QString TitleFromExecutablePath(const QString &path) {
  QString name = path.mid(path.lastIndexOf(u'/') + 1);
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  const qsizetype first = name.front().isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}
