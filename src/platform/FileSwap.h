#pragma once

#include <QString>

namespace platform {

// Directory entries changed in one step, so that no moment shows a path empty or half done.
enum class SwapResult {
    Done,
    Unsupported, // the file system has no such operation; errno tells which refusal it gave
    Failed,      // another error; errno tells which
};

// The two existing entries change places: each path then names what the other named. Links are
// swapped as themselves. renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on
// macOS.
SwapResult swapEntries(const QString &a, const QString &b);

// Renames `from` to `to` unless something, even a dangling link, is at `to` (then Failed with
// errno EEXIST). Where the file system has no such rename, a hard link and the removal of `from`
// do the same; where it has neither, Unsupported.
SwapResult renameWithoutReplacing(const QString &from, const QString &to);

} // namespace platform
