#include "app/ApplicationViewer.h"

void ApplicationViewer::addFiles(QList<QUrl> urls)
{
    Q_UNUSED(urls);
}
