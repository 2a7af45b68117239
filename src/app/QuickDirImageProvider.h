#pragma once

#include <QFileIconProvider>
#include <QPixmap>
#include <QQuickImageProvider>

// "image://fileIcons/<local path>": the desktop's icon for a file, the folder icon when it has none.
// Main thread only (a pixmap provider).
class QuickDirImageProvider : public QQuickImageProvider
{
public:
    QuickDirImageProvider();

    QPixmap requestPixmap(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    QFileIconProvider m_iconProvider;
};
