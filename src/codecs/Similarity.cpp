#include "codecs/ImageCodecs.h"

#include <QSysInfo>

#include <vector>

namespace {

constexpr int kBlock = 8;
constexpr double kC1 = 6.5025;  // (0.01 * 255)^2
constexpr double kC2 = 58.5225; // (0.03 * 255)^2

// BT.601 luma in integer arithmetic.
inline uchar luma(uint r, uint g, uint b)
{
    return uchar((77 * r + 150 * g + 29 * b + 128) >> 8);
}

// One row of a format with red, green and blue at fixed byte offsets.
template <int Bytes, int R, int G, int B>
void greyRow(const uchar *in, uchar *out, int width)
{
    for (int x = 0; x < width; ++x, in += Bytes)
        out[x] = luma(in[R], in[G], in[B]);
}

using RowConverter = void (*)(const uchar *, uchar *, int);

RowConverter rowConverterFor(QImage::Format format)
{
    constexpr bool little = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    switch (format) {
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return greyRow<4, 0, 1, 2>;
    case QImage::Format_ARGB32:
    case QImage::Format_RGB32:
        return little ? greyRow<4, 2, 1, 0> : greyRow<4, 1, 2, 3>;
    case QImage::Format_RGB888:
        return greyRow<3, 0, 1, 2>;
    case QImage::Format_BGR888:
        return greyRow<3, 2, 1, 0>;
    default:
        return nullptr;
    }
}

// Workaround for Qt 6.4: convertToFormat(Format_Grayscale8) uses different grey formulas for
// different source formats (RGBA8888 versus RGB32), so equal pixels could compare unequal.
// Every colour image goes through the same BT.601 luma instead; alpha is ignored. Rows are
// converted as the blocks need them, so no full-size grey copy is made; uncommon formats go
// through one conversion to ARGB32 first.
class GreyRows
{
public:
    explicit GreyRows(const QImage &image)
    {
        if (image.isNull())
            return;
        if (image.format() == QImage::Format_Grayscale8) {
            m_image = image;
            return;
        }
        m_convert = rowConverterFor(image.format());
        m_image = m_convert ? image : image.convertToFormat(QImage::Format_ARGB32);
        if (!m_convert)
            m_convert = rowConverterFor(QImage::Format_ARGB32);
        if (!m_image.isNull())
            m_band.resize(size_t(kBlock) * size_t(m_image.width()));
    }

    bool isNull() const { return m_image.isNull(); }
    QSize size() const { return m_image.size(); }

    // Grey pixels of row y; the pointer stays valid until the row kBlock rows further is asked for.
    const uchar *row(int y)
    {
        if (!m_convert)
            return m_image.constScanLine(y);
        uchar *out = m_band.data() + size_t(y % kBlock) * size_t(m_image.width());
        m_convert(m_image.constScanLine(y), out, m_image.width());
        return out;
    }

private:
    QImage m_image;
    RowConverter m_convert = nullptr;
    std::vector<uchar> m_band;
};

} // namespace

double ImageCodecs::computeSSIM(const QImage &a, const QImage &b)
try {
    GreyRows ga(a);
    GreyRows gb(b);
    if (ga.isNull() || gb.isNull() || ga.size() != gb.size())
        return 0.0;
    const int width = ga.size().width();
    const int height = ga.size().height();
    if (width < kBlock || height < kBlock)
        return 1.0;

    const int blocksX = width / kBlock;
    const int blocksY = height / kBlock;
    constexpr double n = kBlock * kBlock;
    double total = 0.0;
    for (int by = 0; by < blocksY; ++by) {
        const uchar *rowsA[kBlock];
        const uchar *rowsB[kBlock];
        for (int row = 0; row < kBlock; ++row) {
            rowsA[row] = ga.row(by * kBlock + row);
            rowsB[row] = gb.row(by * kBlock + row);
        }
        for (int bx = 0; bx < blocksX; ++bx) {
            // Integer sums are exact: at most 64 * 255 * 255 per block.
            quint32 sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (int row = 0; row < kBlock; ++row) {
                const uchar *px = rowsA[row] + bx * kBlock;
                const uchar *py = rowsB[row] + bx * kBlock;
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
} catch (const std::exception &) {
    return 0.0;
}
