/*
 * Paints the icon once per size instead of scaling one picture, with the corner radius and the
 * character's height derived from the size.
 */
#include "app_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace quorvel::shell {
namespace {

QPixmap drawn_at(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xB3, 0x40, 0x2B));
  // Size 32 gives a radius of 7.04 and, by integer division, a 21-pixel character.
  qreal radius = size * 0.22;
  painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(size * 2 / 3);
  font.setBold(true);
  painter.setFont(font);
  // Text is drawn with the pen, which was switched off above to leave the square without an
  // outline.
  painter.setPen(Qt::white);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8("青"));
  return pixmap;
}

}  // namespace

QIcon app_icon() {
  QIcon icon;
  for (int size : {32, 64, 128, 256}) icon.addPixmap(drawn_at(size));
  return icon;
}

}  // namespace quorvel::shell
