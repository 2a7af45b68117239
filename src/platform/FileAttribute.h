#pragma once

#include <QByteArray>

namespace platform {

// One named extended attribute of an open file, where its file system keeps such attributes:
// the "user." namespace on Linux, the plain name on macOS. Names are reverse-DNS ASCII
// ("com.example.thing"); values are small.
enum class AttributeResult {
    Done,        // written, or read into *value
    Missing,     // the file has no attribute of that name
    Unsupported, // the file system keeps no such attributes (or none of that namespace)
    Failed,      // another error; errno tells which
};

// At most maxBytes of the attribute; a longer value is Failed (errno ERANGE), never cut.
AttributeResult readFileAttribute(int fd, const char *name, int maxBytes, QByteArray *value);
// Creates or replaces the attribute.
AttributeResult writeFileAttribute(int fd, const char *name, const QByteArray &value);

} // namespace platform
