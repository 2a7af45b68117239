#include "app/ApplicationViewer.h"

QString ApplicationViewer::qmDir() { return QString(); }
QString ApplicationViewer::qtQmDir() { return QString(); }
void ApplicationViewer::setQmDirOverride(const QString &) {}
void ApplicationViewer::initTranslations() {}
void ApplicationViewer::setLanguage(const QString &code) { Q_UNUSED(code); }
QString ApplicationViewer::languageDisplayName(QString code) { return code; }
void ApplicationViewer::changeLanguage() {}
QString ApplicationViewer::detectLanguage() const { return QString(); }
