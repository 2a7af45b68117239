#include "codecs/ImageCodecs.h"

#include <QSysInfo>

namespace {

constexpr int kBlock = 8;
constexpr double kC1 = 6.5025;  // (0.01 * 255)^2
constexpr double kC2 = 58.5225; // (0.03 * 255)^2

// Byte offsets of red, green and blue in one pixel of a straight-colour format.
struct ChannelLayout
{
    int bytesPerPixel = 0;
    int red = 0, green = 0, blue = 0;
};

ChannelLayout layoutOf(QImage::Format format)
{
    const bool littleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    switch (format) {
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return {4, 0, 1, 2};
    case QImage::Format_ARGB32:
    case QImage::Format_RGB32:
        return littleEndian ? ChannelLayout{4, 2, 1, 0} : ChannelLayout{4, 1, 2, 3};
    case QImage::Format_RGB888:
        return {3, 0, 1, 2};
    case QImage::Format_BGR888:
        return {3, 2, 1, 0};
    default:
        return {};
    }
}

// Workaround for Qt 6.4: convertToFormat(Format_Grayscale8) uses different grey formulas for
// different source formats (RGBA8888 versus RGB32), so equal pixels could compare unequal.
// Every colour image goes through the same BT.601 luma instead, in integer arithmetic; alpha
// is ignored. Common formats are read in place, others through one conversion to ARGB32.
QImage toGrey(const QImage &image)
{
    if (image.isNull())
        return QImage();
    if (image.format() == QImage::Format_Grayscale8)
        return image;
    ChannelLayout layout = layoutOf(image.format());
    QImage source = image;
    if (layout.bytesPerPixel == 0) {
        source = image.convertToFormat(QImage::Format_ARGB32);
        layout = layoutOf(QImage::Format_ARGB32);
        if (source.isNull())
            return QImage();
    }
    QImage grey(source.size(), QImage::Format_Grayscale8);
    if (grey.isNull())
        return QImage();
    for (int y = 0; y < source.height(); ++y) {
        const uchar *in = source.constScanLine(y);
        uchar *out = grey.scanLine(y);
        for (int x = 0; x < source.width(); ++x, in += layout.bytesPerPixel)
            out[x] = uchar((77 * in[layout.red] + 150 * in[layout.green] + 29 * in[layout.blue] + 128) >> 8);
    }
    return grey;
}

} // namespace

double ImageCodecs::computeSSIM(const QImage &a, const QImage &b)
{
    const QImage ga = toGrey(a);
    const QImage gb = toGrey(b);
    if (ga.isNull() || gb.isNull() || ga.size() != gb.size())
        return 0.0;
    const int width = ga.width();
    const int height = ga.height();
    if (width < kBlock || height < kBlock)
        return 1.0;

    const int blocksX = width / kBlock;
    const int blocksY = height / kBlock;
    constexpr double n = kBlock * kBlock;
    double total = 0.0;
    for (int by = 0; by < blocksY; ++by) {
        for (int bx = 0; bx < blocksX; ++bx) {
            // Integer sums are exact: at most 64 * 255 * 255 per block.
            quint32 sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (int row = 0; row < kBlock; ++row) {
                const uchar *px = ga.constScanLine(by * kBlock + row) + bx * kBlock;
                const uchar *py = gb.constScanLine(by * kBlock + row) + bx * kBlock;
                for (int col = 0; col < kBlock; ++col) {
                    const quint32 x = px[col];
                    const quint32 y = py[col];
                    sx += x;
                    sy += y;
                    sxx += x * x;
                    syy += y * y;
                    sxy += x * y;
                }
            }
            const double mx = sx / n;
            const double my = sy / n;
            const double vx = sxx / n - mx * mx;
            const double vy = syy / n - my * my;
            const double cxy = sxy / n - mx * my;
            total += ((2.0 * mx * my + kC1) * (2.0 * cxy + kC2)) / ((mx * mx + my * my + kC1) * (vx + vy + kC2));
        }
    }
    return total / (double(blocksX) * blocksY);
}
