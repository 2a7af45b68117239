#pragma once

#include <QString>

namespace platform {

// The folder of the application's own resource files that are not compiled in (translations),
// ending in "/". On macOS the bundle's Contents/Resources (the executable's folder + "/../Resources/");
// on Linux a "Resources" folder beside the executable, where the build and the install put it.
// Needs the application object.
QString bundleResourcesDir();

} // namespace platform
