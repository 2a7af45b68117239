#pragma once

// Exiv2 0.27 / 0.28 differences in one place. Include this instead of <exiv2/exiv2.hpp>,
// and call Exiv2Compat::ensureInitialized() before the first Exiv2 call of any function.

#include <exiv2/exiv2.hpp>

#include <QByteArray>
#include <QString>

#include <string>

class SourceFile;

#ifndef EXIV2_TEST_VERSION
#error "Exiv2 headers are too old"
#endif

#if EXIV2_TEST_VERSION(0, 28, 0)
#define TINDREL_EXIV2_028 1
#else
#define TINDREL_EXIV2_028 0
#endif

namespace Exiv2Compat {

#if TINDREL_EXIV2_028
using ImagePtr = Exiv2::Image::UniquePtr;
using Error = Exiv2::Error;
inline int64_t toInt64(const Exiv2::Metadatum &d, size_t n = 0) { return d.toInt64(n); }
inline int64_t toInt64(const Exiv2::Value &v, size_t n = 0) { return v.toInt64(n); }
inline const Exiv2::byte *bufData(const Exiv2::DataBuf &b) { return b.c_data(); }
inline size_t bufSize(const Exiv2::DataBuf &b) { return b.size(); }
#else
using ImagePtr = Exiv2::Image::AutoPtr;
using Error = Exiv2::AnyError;
inline int64_t toInt64(const Exiv2::Metadatum &d, long n = 0) { return d.toLong(n); }
inline int64_t toInt64(const Exiv2::Value &v, long n = 0) { return v.toLong(n); }
inline const Exiv2::byte *bufData(const Exiv2::DataBuf &b) { return b.pData_; }
inline size_t bufSize(const Exiv2::DataBuf &b) { return size_t(b.size_); }
#endif

// Exiv2 reads source files through SourceFile, never by their path: what is at the path after the
// checks is never what it reads. These throw Exiv2's errors, and std::runtime_error with
// SourceFile's reason when the file cannot be read.

// An image read from an open file, through its descriptor: only what Exiv2 asks for is read, up
// to the size at opening. The file must outlive the image.
ImagePtr openForReading(SourceFile &file);
// The same for a file opened here; the image owns it.
ImagePtr openForReading(const QString &path);

// A file read whole, for rewriting its metadata. The image reads the bytes in place, so they are
// declared first and outlive it.
struct FileImage
{
    QByteArray bytes;
    ImagePtr image;
};
FileImage openWhole(const QString &path);

// An image held in memory; data must outlive the image.
ImagePtr open(const QByteArray &data);

// Once per process: mutes Exiv2's log, enables ISO-BMFF (HEIC/AVIF) reading and initialises
// the XMP toolkit with a process-wide lock, since metadata is parsed on several threads at once.
void ensureInitialized();
// At exit, after every thread that used Exiv2 has finished.
void terminate();

} // namespace Exiv2Compat
