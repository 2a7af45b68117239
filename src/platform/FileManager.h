#pragma once

#include <QString>

namespace platform {

// Shows the file in the desktop's file manager, selected in its folder ("Reveal in Finder" on
// macOS, where the layer runs `open -R`). Returns at once; nothing is reported back beyond
// whether a request could be made. filePath is a local path or a "file:" URL. Main thread only.
bool revealInFileManager(const QString &filePath);

} // namespace platform
