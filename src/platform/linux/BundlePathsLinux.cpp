/*
 * Builds the Resources folder beside the executable: /opt/app/bin gives /opt/app/bin/Resources/.
 */
#include "platform/BundlePaths.h"

#include <QCoreApplication>

namespace platform {

QString bundleResourcesDir()
{
    return QStringLiteral("@APP_DIR_PATH@/Resources/")
        .replace(QLatin1String("@APP_DIR_PATH@"), QCoreApplication::applicationDirPath());
}

} // namespace platform
