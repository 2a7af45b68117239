// Fixture checks that report through GoogleTest; the benchmarks share Fixtures.cpp without it.
#include "Fixtures.h"

#include "codecs/ZopfliPng.h"

namespace fixtures {

testing::AssertionResult zopfliLoaded()
{
    return zopfliLoaded(ZopfliPng::shared());
}

testing::AssertionResult zopfliLoaded(const ZopfliPng &zopfli)
{
    if (zopfli.isAvailable())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "zopflipng is not loaded (" << zopfli.errorString().toStdString()
                                       << "); dev.sh installs it with the package libzopfli1";
}

} // namespace fixtures
