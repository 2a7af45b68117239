#pragma once

#include <QString>

// Values fixed when the program is configured (CMake cache variables).
#ifndef TINDREL_ORGANIZATION_DOMAIN
#error "TINDREL_ORGANIZATION_DOMAIN comes from the build (src/app/CMakeLists.txt)"
#endif

namespace buildconfig {

// The maker's web domain: the organization domain and the host of its web links.
inline QString organizationDomain()
{
    return QStringLiteral(TINDREL_ORGANIZATION_DOMAIN);
}

} // namespace buildconfig
