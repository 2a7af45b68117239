/*
 * Builds the reproducible inputs that the tests and benchmarks share. These are seeded synthetic
 * images (noisy gradients, textured and flat images, multi-octave photo-like noise, pixel-drawn
 * screenshots and QPainter-drawn graphics), small files whose headers claim sizes far beyond their
 * data, and helpers for files, external tools, image comparison and an isolated home folder. Each
 * seeded generator takes all its randomness from one generator built from the caller's seed, so a
 * seed reproduces the same pixels only while the order of draws stays unchanged. makeFlatGraphic
 * sets up one QPainter and hands it to a draw function for each kind. The claiming files encode a
 * small real image and then overwrite the size fields of its frame header.
 */
#include "Fixtures.h"
#include "HeifFixtures.h"
#include "Waits.h"

#include "codecs/ImageCodecs.h"
#include "codecs/ZopfliPng.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>

namespace fixtures {

QImage makeTestImage(int width, int height, bool alpha, quint32 seed, QImage::Format format)
{
    // Built in RGBA8888 so the loop can write R, G, B and A at byte offsets 0 to 3 of each pixel;
    // another format is produced only by the conversion at the end.
    QImage img(width, height, QImage::Format_RGBA8888);
    // Normal noise with standard deviation 6; each channel draws once per pixel in statement order
    // R, G, B, so the image depends only on seed and size.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int y = 0; y < height; ++y) {
        uchar *line = img.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // fx and fy run from 0 at the first column or row to 1 at the last; max(1, ...) keeps
            // a one-pixel side from dividing by zero, giving 0 there.
            const float fx = float(x) / std::max(1, width - 1);
            const float fy = float(y) / std::max(1, height - 1);
            const float wave = 40.0f * std::sin(fx * 9.0f + fy * 4.0f);
            auto clamp = [](float v) { return uchar(std::clamp(int(std::lround(v)), 0, 255)); };
            line[4 * x + 0] = clamp(30 + 190 * fx + wave + noise(rng));
            line[4 * x + 1] = clamp(60 + 150 * fy - wave * 0.5f + noise(rng));
            line[4 * x + 2] = clamp(200 - 150 * fx * fy + wave * 0.3f + noise(rng));
            // When requested, alpha ramps left to right from 255 × 0.25 ≈ 64 up to 255; otherwise
            // every pixel is opaque.
            line[4 * x + 3] = alpha ? clamp(255 * (0.25f + 0.75f * fx)) : 255;
        }
    }
    return format == QImage::Format_RGBA8888 ? img : img.convertToFormat(format);
}

QImage makeTexturedImage(int width, int height, quint32 seed)
{
    // The base is opaque, so the loop below touches only channels 0 to 2 and alpha stays 255.
    QImage image = makeTestImage(width, height, false, seed);
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // Each channel is halved and lifted by 64, then gets a ±70 pattern repeating about
            // every 18 pixels across and 21 down; e.g. a base of 200 with texture 30 becomes 100 +
            // 64 + 30 = 194.
            const double texture = 70.0 * std::sin(x * 0.35) * std::cos(y * 0.3);
            for (int c = 0; c < 3; ++c)
                line[4 * x + c] = uchar(std::clamp(int(line[4 * x + c] * 0.5 + 64 + texture), 0, 255));
        }
    }
    return image;
}

QImage makeFlatImage(int width, int height, bool alpha)
{
    QImage img(width, height, QImage::Format_RGBA8888);
    // Only the fourth colour can be translucent, and only when alpha is asked for.
    const QRgb colours[] = {qRgba(250, 250, 250, 255), qRgba(20, 90, 200, 255), qRgba(230, 60, 40, 255),
                            qRgba(40, 170, 80, alpha ? 128 : 255)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // x × 4 / width picks one of four vertical bands, and y × 2 / height adds 1 in the
            // lower half, shifting the colours by one band; e.g. width 100, height 50, pixel (60,
            // 30): 2 + 1 = 3, the fourth colour.
            const int band = ((x * 4) / std::max(1, width) + (y * 2) / std::max(1, height)) % 4;
            img.setPixelColor(x, y, QColor::fromRgba(colours[band]));
        }
    return img;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Truncates an existing file; returns false when it cannot be opened or fewer bytes than the
    // data were written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An unreadable file and an empty file both yield an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int runTool(const QString &program, const QStringList &args, QString *output, int timeoutMs)
{
    QProcess p;
    // Merged channels make readAll below return standard output and error together, as one stream.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(waits::kCeilingMs))
        return -1;
    // On timeout the process is killed and reaped before returning -1. Output is filled only when
    // the process finished within the timeout.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    // A crash also gives -1, so -1 covers not started, timed out and crashed.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool haveTool(const QString &program)
{
    // Looks the program up on the PATH without running it.
    return !QStandardPaths::findExecutable(program).isEmpty();
}

int maxChannelDifference(const QImage &a, const QImage &b)
{
    // Real differences run from 0 to 255, so -1 for null or mismatched images cannot be mistaken
    // for one.
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return -1;
    const QImage ca = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA8888);
    int worst = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const uchar *la = ca.constScanLine(y);
        const uchar *lb = cb.constScanLine(y);
        // Width × 4 bytes per row covers just the pixels, alpha included; e.g. (10, 20, 30, 255)
        // against (12, 17, 30, 255) contributes 3.
        for (int i = 0; i < ca.width() * 4; ++i)
            worst = std::max(worst, std::abs(int(la[i]) - int(lb[i])));
    }
    return worst;
}

QString useTemporaryHome()
{
    // Static: the folder is created on the first call, reused by later calls and removed at
    // program exit; later calls only reapply the variables.
    static QTemporaryDir home;
    const QString path = home.path();
    qputenv("HOME", QFile::encodeName(path));
    const char *const xdg[][2] = {{"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"},
                                  {"XDG_DATA_HOME", ".local/share"}, {"XDG_STATE_HOME", ".local/state"}};
    for (const auto &[variable, folder] : xdg) {
        // Each folder is created before its variable points at it, so code under test finds it
        // already there.
        QDir(path).mkpath(QString::fromLatin1(folder));
        qputenv(variable, QFile::encodeName(QDir(path).filePath(QString::fromLatin1(folder))));
    }
    // QSettings' native user-scope path is pointed explicitly at the same .config folder, beside
    // the environment variables.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QDir(path).filePath(QStringLiteral(".config")));
    return path;
}

// Detail at every scale, strongest at the coarse ones, as in photographs: octaves of smooth
// value noise from a 64-pixel grid down to single pixels, each octave half as strong.
QImage makePhotoLikeImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    struct Octave
    {
        int cell;
        double amplitude;
        QList<float> grid; // 3 channels per node
        // width / cell + 2 nodes per row (and likewise rows), so ix + 1 and iy + 1 stay inside the
        // grid; e.g. width 100, cell 64: 3 columns, and x = 99 gives ix = 1, ix + 1 = 2.
        int columns;
    };
    QList<Octave> octaves;
    double amplitude = 70.0;
    // Seven octaves, cells 64 down to 1, with amplitudes 70, 38.5, 21.2 and so on, each 0.55 of
    // the previous. Grids are filled in this order from the one generator.
    for (int cell = 64; cell >= 1; cell /= 2, amplitude *= 0.55) {
        Octave o{cell, amplitude, {}, width / cell + 2};
        const int rows = height / cell + 2;
        o.grid.resize(qsizetype(o.columns) * rows * 3);
        for (float &v : o.grid)
            v = float(random.generateDouble() * 2.0 - 1.0);
        octaves.push_back(std::move(o));
    }
    for (int y = 0; y < height; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Base colour: red rises from 110 towards 170 left to right, and blue falls from 140
            // towards 90 top to bottom.
            double c[3] = {110.0 + 60.0 * x / width, 120.0, 140.0 - 50.0 * y / height};
            for (const Octave &o : octaves) {
                // Bilinear interpolation between the four surrounding nodes; e.g. x = 100 at cell
                // 64: fx = 1.5625, ix = 1, tx = 0.5625, so node 2 weighs 0.5625 and node 1 weighs
                // 0.4375.
                const double fx = double(x) / o.cell, fy = double(y) / o.cell;
                const int ix = int(fx), iy = int(fy);
                const double tx = fx - ix, ty = fy - iy;
                for (int ch = 0; ch < 3; ++ch) {
                    auto at = [&](int gx, int gy) { return o.grid[(qsizetype(gy) * o.columns + gx) * 3 + ch]; };
                    const double top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
                    const double bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
                    c[ch] += o.amplitude * (top * (1 - ty) + bottom * ty);
                }
            }
            // Base plus octaves can leave 0..255, so each channel is clamped.
            line[x] = qRgb(std::clamp(int(c[0]), 0, 255), std::clamp(int(c[1]), 0, 255), std::clamp(int(c[2]), 0, 255));
        }
    }
    return image;
}

// A desktop window: panels, a gradient title bar, icons and lines of text-like marks.
QImage makeScreenshotLikeImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    // Light background, then a title bar whose colour brightens by one per row for 48 rows, cut
    // short on shorter images.
    image.fill(qRgb(246, 246, 248));
    QRandomGenerator random(seed);
    for (int y = 0; y < 48 && y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 + y, 70 + y, 140 + y));
    const int sidebar = width / 5;
    for (int y = 48; y < height; ++y)
        for (int x = 0; x < sidebar; ++x)
            image.setPixel(x, y, qRgb(226, 228, 234));
    // Icons: small coloured squares with a border.
    for (int i = 0; i < 40; ++i) {
        // max(1, ...) keeps each bound at least 1 on small images, where the draw is always 0 and
        // icons sit at (16, 60), clipped at the edges.
        const int x0 = 16 + int(random.bounded(std::max(1, sidebar - 40)));
        const int y0 = 60 + int(random.bounded(std::max(1, height - 100)));
        // One draw per statement: the order of a call's arguments is the compiler's. Blue is drawn
        // first, as the recorded output hashes had it.
        const int blue = int(random.bounded(256));
        const int green = int(random.bounded(256));
        const int red = int(random.bounded(256));
        const QRgb colour = qRgb(red, green, blue);
        // Each icon is 20 × 20 with a one-pixel grey frame.
        for (int y = y0; y < y0 + 20 && y < height; ++y)
            for (int x = x0; x < x0 + 20 && x < width; ++x)
                image.setPixel(x, y, (y == y0 || x == x0 || y == y0 + 19 || x == x0 + 19) ? qRgb(60, 60, 60) : colour);
    }
    // Text: rows of glyph-sized marks, anti-aliased at their edges.
    for (int row = 70; row + 14 < height; row += 22) {
        int x = sidebar + 24;
        // Each text row ends at a random point in the content area, or 10 pixels before the right
        // edge.
        const int end = sidebar + 24 + int(random.bounded(std::max(1, width - sidebar - 48)));
        while (x < end && x + 10 < width) {
            // A mark is 4 to 9 pixels wide and 12 tall. About one pixel in three stays background
            // and the rest get random greys, which gives ragged glyph-like edges.
            const int glyph = 4 + int(random.bounded(6));
            for (int y = row; y < row + 12; ++y)
                for (int gx = x; gx < x + glyph; ++gx) {
                    if (random.bounded(3) == 0)
                        continue;
                    const int shade = 20 + int(random.bounded(120));
                    image.setPixel(gx, y, qRgb(shade, shade, shade + 10));
                }
            // Marks are 2 pixels apart, or 8 with one chance in six, like spaces between words.
            // Every pixel and gap draws from the one generator, so changing any size here shifts
            // all later output.
            x += glyph + 2 + (random.bounded(6) == 0 ? 6 : 0);
        }
    }
    return image;
}

namespace {

// Words of varied length for the text of the flat graphics.
QString someWords(QRandomGenerator &random, int count)
{
    // 24 words; each pick draws once from the caller's generator, so a count of n advances it n
    // times.
    static const char *const words[] = {"file",    "settings", "compress", "output", "quality", "preview",
                                        "folder",  "image",    "size",     "format", "queue",   "metadata",
                                        "resize",  "width",    "the",      "of",     "and",     "a",
                                        "results", "estimate", "colour",   "profile", "saved",  "total"};
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QString::fromLatin1(words[random.bounded(int(std::size(words)))]);
    return out.join(QLatin1Char(' '));
}

void drawScreenshot(QPainter &p, int width, int height, QRandomGenerator &random)
{
    // Background, a 38-pixel top bar and a sidebar one fifth wide, separated by one-pixel lines.
    p.fillRect(0, 0, width, height, QColor(246, 246, 248));
    p.fillRect(0, 0, width, 38, QColor(222, 224, 230));
    p.fillRect(0, 38, width / 5, height - 38, QColor(234, 236, 241));
    p.setPen(QColor(200, 202, 208));
    p.drawLine(width / 5, 38, width / 5, height);
    p.drawLine(0, 38, width, 38);
    // Qt's font matching chooses the face actually used, so text pixels depend on the fonts
    // installed.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    p.setFont(font);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(QColor(i == 0 ? 236 : i == 1 ? 245 : 90, i == 0 ? 95 : i == 1 ? 190 : 200, i == 0 ? 85 : 70));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(18 + 20 * i, 19), 6, 6);
    }
    p.setPen(QColor(40, 40, 46));
    // Two-word sidebar entries are drawn every 28 pixels; their words take the generator's first
    // draws, before the buttons and the column.
    for (int y = 70; y + 20 < height; y += 28)
        p.drawText(24, y, someWords(random, 2));
    // Buttons and a text column.
    for (int i = 0; i < 4; ++i) {
        // Four buttons, each 108 × 28, on a 120-pixel pitch; the first is blue with white text.
        const QRectF button(width / 5 + 24 + i * 120, 54, 108, 28);
        p.setPen(QColor(170, 172, 180));
        p.setBrush(i == 0 ? QColor(42, 120, 220) : QColor(252, 252, 253));
        p.drawRoundedRect(button, 5, 5);
        p.setPen(i == 0 ? Qt::white : QColor(40, 40, 46));
        p.drawText(button, Qt::AlignCenter, someWords(random, 1));
    }
    p.setPen(QColor(30, 30, 34));
    // The column is three fifths of the width but at least 200 pixels, and its lines of 4 to 13
    // words fill the top two thirds.
    const int column = std::max(200, width * 3 / 5);
    for (int y = 110; y + 10 < height * 2 / 3; y += 20) {
        const QString line = someWords(random, 4 + int(random.bounded(10)));
        p.drawText(QRect(width / 5 + 24, y, column, 18), Qt::AlignLeft | Qt::AlignVCenter, line);
    }
    p.fillRect(width / 5 + 24, height * 2 / 3 + 20, width / 3, height / 4, QColor(255, 255, 255));
    p.setPen(QColor(210, 210, 216));
    p.drawRect(width / 5 + 24, height * 2 / 3 + 20, width / 3, height / 4);
}

void drawDiagram(QPainter &p, int width, int height, QRandomGenerator &random)
{
    p.fillRect(0, 0, width, height, Qt::white);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(std::max(12, height / 60));
    p.setFont(font);
    // Twelve boxes in a 4 × 3 grid, each 60% of its cell wide and 35% tall, inset 20% from the
    // cell's left and 30% from its top.
    const int columns = 4;
    const int rows = 3;
    QList<QRectF> boxes;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const double cw = double(width) / columns;
            const double rh = double(height) / rows;
            boxes << QRectF(c * cw + cw * 0.2, r * rh + rh * 0.3, cw * 0.6, rh * 0.35);
        }
    p.setPen(QPen(QColor(60, 60, 70), 2.5));
    // Connectors come before the boxes so the boxes cover their ends. Box i joins box i + 1 or i +
    // 2, and the min keeps the choice in range; e.g. i = 10 of 12 gives bounded(1) = 0, so box 11.
    for (int i = 0; i + 1 < boxes.size(); ++i) {
        const QRectF &a = boxes.at(i);
        const QRectF &b = boxes.at(i + 1 + int(random.bounded(std::min<qsizetype>(2, boxes.size() - i - 1))));
        p.drawLine(a.center(), b.center());
    }
    const QColor fills[] = {QColor(255, 236, 179), QColor(200, 230, 201), QColor(187, 222, 251), QColor(248, 187, 208)};
    for (int i = 0; i < boxes.size(); ++i) {
        p.setPen(QPen(QColor(60, 60, 70), 2));
        p.setBrush(fills[i % 4]);
        p.drawRoundedRect(boxes.at(i), 10, 10);
        p.setPen(QColor(20, 20, 24));
        p.drawText(boxes.at(i), Qt::AlignCenter | Qt::TextWordWrap, someWords(random, 2));
    }
}

void drawLogo(QPainter &p, int width, int height, QRandomGenerator &random)
{
    p.fillRect(0, 0, width, height, QColor(18, 52, 110));
    // side is 35% of the shorter edge; the mark sits above centre to leave room for the word
    // beneath.
    const double side = std::min(width, height) * 0.35;
    const QPointF centre(width / 2.0, height / 2.0 - side * 0.2);
    QPainterPath mark;
    mark.addEllipse(centre, side / 2, side / 2);
    QPainterPath inner;
    inner.addEllipse(centre + QPointF(side * 0.12, -side * 0.08), side * 0.3, side * 0.3);
    // Subtracting an offset inner circle from the disc leaves a crescent-shaped mark.
    p.fillPath(mark.subtracted(inner), QColor(255, 196, 0));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(int(side * 0.28));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, centre.y() + side * 0.6, width, side * 0.4), Qt::AlignCenter,
               someWords(random, 1).toUpper());
}

void drawChart(QPainter &p, int width, int height, QRandomGenerator &random)
{
    p.fillRect(0, 0, width, height, Qt::white);
    const QRectF plot(width * 0.1, height * 0.1, width * 0.82, height * 0.75);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(std::max(12, height / 55));
    p.setFont(font);
    p.setPen(QPen(QColor(225, 225, 230), 1));
    // Nine grid lines split the plot height into eighths; the left margin labels them 0 to 200 in
    // steps of 25.
    for (int i = 0; i <= 8; ++i) {
        const double y = plot.bottom() - plot.height() * i / 8;
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
    p.setPen(QColor(90, 90, 96));
    for (int i = 0; i <= 8; ++i)
        p.drawText(QRectF(0, plot.bottom() - plot.height() * i / 8 - 10, plot.left() - 8, 20),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(i * 25));
    const int bars = 12;
    const double slot = plot.width() / bars;
    for (int i = 0; i < bars; ++i) {
        // Bars reach 20% to 95% of the plot height, their colours cycle through three by index,
        // and each draws one word beneath it.
        const double value = 0.2 + 0.75 * random.generateDouble();
        const QRectF bar(plot.left() + i * slot + slot * 0.2, plot.bottom() - plot.height() * value, slot * 0.6,
                         plot.height() * value);
        p.fillRect(bar, i % 3 == 0 ? QColor(66, 133, 244) : i % 3 == 1 ? QColor(52, 168, 83) : QColor(251, 188, 5));
        p.setPen(QColor(60, 60, 66));
        p.drawText(QRectF(bar.left() - slot * 0.2, plot.bottom() + 6, slot, 22), Qt::AlignCenter,
                   someWords(random, 1));
    }
    // The axes come last so they lie over the bars' bottom edges.
    p.setPen(QPen(QColor(60, 60, 66), 2));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
}

void drawText(QPainter &p, int width, int height, QRandomGenerator &random)
{
    p.fillRect(0, 0, width, height, Qt::white);
    QFont font(QStringLiteral("DejaVu Serif"));
    font.setPixelSize(std::max(14, height / 70));
    p.setFont(font);
    p.setPen(QColor(25, 25, 25));
    const int margin = width / 8;
    const int line = font.pixelSize() * 3 / 2;
    for (int y = margin; y + line < height - margin; y += line) {
        // With one chance in nine a line is skipped and y advances twice, leaving a two-line gap
        // like a paragraph break.
        if (random.bounded(9) == 0) {
            y += line;
            continue;
        }
        p.drawText(QRect(margin, y, width - 2 * margin, line), Qt::AlignLeft | Qt::AlignVCenter,
                   someWords(random, 40));
    }
}

} // namespace

QImage makeFlatGraphic(FlatGraphic kind, int width, int height, quint32 seed)
{
    // The image starts uninitialised; each draw function fills its whole area first.
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    switch (kind) {
    case FlatGraphic::Screenshot:
        drawScreenshot(p, width, height, random);
        break;
    case FlatGraphic::Diagram:
        drawDiagram(p, width, height, random);
        break;
    case FlatGraphic::Logo:
        drawLogo(p, width, height, random);
        break;
    case FlatGraphic::Chart:
        drawChart(p, width, height, random);
        break;
    case FlatGraphic::Text:
        drawText(p, width, height, random);
        break;
    }
    // Painting is ended before the image is returned, so every draw has reached its pixels.
    p.end();
    return image;
}

const char *flatGraphicName(FlatGraphic kind)
{
    switch (kind) {
    case FlatGraphic::Screenshot:
        return "screenshot";
    case FlatGraphic::Diagram:
        return "diagram";
    case FlatGraphic::Logo:
        return "logo";
    case FlatGraphic::Chart:
        return "chart";
    case FlatGraphic::Text:
        return "text";
    }
    return "";
}

QByteArray qtEncoded(const QImage &image, const char *format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality keeps the writer's default. A failed write is not reported: the caller
    // gets whatever bytes were written, possibly none.
    if (quality >= 0)
        writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QByteArray jpegClaiming(const QSize &size)
{
    // A real baseline JPEG of 64 × 48, so everything but the frame size is valid.
    QByteArray jpeg = qtEncoded(makePhotoLikeImage(64, 48, 3).convertToFormat(QImage::Format_RGB32), "jpeg", 50);
    // SOF0: marker, length, precision, then height and width.
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    // When the marker is not found, the result is an empty array.
    if (frame < 0)
        return {};
    // Height lies 5 bytes past the marker (2 marker, 2 length, 1 precision) and width lies 7 past
    // it, both big-endian; quint16 keeps only the low 16 bits.
    qToBigEndian(quint16(size.height()), jpeg.data() + frame + 5);
    qToBigEndian(quint16(size.width()), jpeg.data() + frame + 7);
    return jpeg;
}

QByteArray progressiveJpegClaiming(const QSize &size, bool subsampled)
{
    const QImage image = makePhotoLikeImage(64, 48, 3).convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest lets libjpeg allocate the output buffer; it is copied into a QByteArray and
    // released with std::free once compression ends.
    unsigned char *buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&cinfo, &buffer, &length);
    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    cinfo.input_components = 3;
    // Components and colour space must be set before jpeg_set_defaults, which bases its settings
    // on them.
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    // Luma at 2 × 2 against chroma at 1 × 1 gives 4:2:0; all components at 1 gives 4:4:4.
    const int sampling = subsampled ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = sampling;
    cinfo.comp_info[0].v_samp_factor = sampling;
    for (int c = 1; c < 3; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    // The standard progressive scan script makes libjpeg write an SOF2 frame, which the search
    // below looks for.
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uchar *>(image.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray jpeg(reinterpret_cast<const char *>(buffer), qsizetype(length));
    std::free(buffer);
    // SOF2: marker, length, precision, then height and width.
    const qsizetype frame = jpeg.indexOf("\xff\xc2");
    if (frame < 0)
        return {};
    // The same offsets as the baseline case: height at 5 and width at 7 past the SOF2 marker.
    qToBigEndian(quint16(size.height()), jpeg.data() + frame + 5);
    qToBigEndian(quint16(size.width()), jpeg.data() + frame + 7);
    return jpeg;
}

QByteArray svgClaiming(const QSize &size)
{
    // The dimensions exist only as attributes around one 9 × 9 rectangle, so the file stays tiny
    // whatever it claims.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
                          "<rect width=\"9\" height=\"9\"/></svg>")
        .arg(size.width())
        .arg(size.height())
        .toLatin1();
}

QByteArray pngClaiming(const QSize &size)
{
    // A chunk is its big-endian data length, type, data, and a CRC over type and data.
    const auto chunk = [](const QByteArray &type, const QByteArray &body) {
        QByteArray out(4, Qt::Uninitialized);
        qToBigEndian(quint32(body.size()), out.data());
        QByteArray crc(4, Qt::Uninitialized);
        qToBigEndian(pngCrc(type + body), crc.data());
        return out + type + body + crc;
    };
    QByteArray ihdr(13, '\0');
    qToBigEndian(quint32(size.width()), ihdr.data());
    qToBigEndian(quint32(size.height()), ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 2; // RGB
    // qCompress puts a length in front of the zlib stream.
    const QByteArray row = qCompress(QByteArray(1 + 3 * qsizetype(size.width()), '\0')).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", row) + chunk("IEND", {});
}

QByteArray webpClaiming(const QSize &size)
{
    QByteArray webp = ImageCodecs::writeWebP(makePhotoLikeImage(16, 16, 3), 80);
    // RIFF header, "VP8 " chunk header, frame tag and start code, then width and height.
    if (webp.mid(12, 4) != "VP8 ")
        return {};
    // RIFF header 12, chunk header 8, frame tag 3 and start code 3 give offset 26 for width and 28
    // for height, little-endian. Sides up to 16383 leave the fields' top two bits zero. Any other
    // chunk type yields an empty array.
    qToLittleEndian(quint16(size.width()), webp.data() + 26);
    qToLittleEndian(quint16(size.height()), webp.data() + 28);
    return webp;
}

} // namespace fixtures
