#pragma once

// The services that install a downloaded update: the running application bundle, disk images,
// code signatures, the (privileged) replacement of the bundle, the relaunch and opening a file
// with the system. On macOS these are NSBundle and app translocation, "hdiutil", the Security
// framework's code-signing and authorization services, NSFileManager and "/usr/bin/open".
// Linux has no bundles, disk images or code signatures: the Linux layer reports that an update
// cannot be installed here, so nothing is ever installed unverified. Only the plain bundle
// replacement is real, since it is an ordinary folder swap.
// Main thread only; every call may block on an external tool.

#include <QString>

namespace platform {

// The running bundle's place with app translocation undone; empty when the program does not run
// from an application bundle (always on Linux).
QString runningBundlePath();

// Whether the folder at bundlePath lies on a mounted disk image.
bool isOnDiskImage(const QString &bundlePath);

// Mounts the disk image at imagePath and gives the mount point of its HFS+ volume.
// False with *error when the image cannot be mounted.
bool attachDiskImage(const QString &imagePath, QString *mountPoint, QString *error);

// Unmounts what attachDiskImage mounted; the result is not checked.
void detachDiskImage(const QString &mountPoint);

// Whether the bundle, and all code nested in it, carries a valid signature that satisfies the
// running application's designated requirement. False with *error otherwise.
bool verifyCodeSignature(const QString &bundlePath, QString *error);

enum class ReplaceResult { Replaced, Cancelled, Failed };

// Replaces the bundle at destPath by a copy of newBundle. The copy is made beside destPath first
// and swapped in only when it is complete, so a failed copy leaves destPath as it was; the old
// bundle goes to the Trash (removed here). *error says why on failure.
ReplaceResult replaceBundle(const QString &newBundle, const QString &destPath, QString *error);

// The same with an administrator's authorization, for a destination the user cannot write.
// Cancelled when the user declines the prompt.
ReplaceResult replaceBundleWithAuthorization(const QString &newBundle, const QString &destPath, QString *error);

// Starts bundlePath once this process has ended, with its quarantine attribute removed.
bool scheduleRelaunch(const QString &bundlePath, QString *error);

// Opens a file as a double click would ("open"); for a disk image the system mounts it and shows
// its volume. False with *error when that is not possible.
bool openWithSystem(const QString &path, QString *error);

} // namespace platform
