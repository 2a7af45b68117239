// The names the interface documents reach through the window's context objects exist on the real
// objects. qmllint cannot see context properties, so a misspelt `backend.fooBar` would otherwise
// only show as a warning at run time. The Quick Tests' stand-ins offer nothing the real classes lack.
#include "QmlTestHarness.h"

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "engine/CompressionEngine.h"
#include "engine/FolderWatcher.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "engine/Settings.h"

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Every compiled-in document, by file name.
QHash<QString, QString> documents()
{
    // Keyed by bare file name; entryList lists only files directly in the folder, and a file that
    // fails to open is simply left out.
    QHash<QString, QString> texts;
    QDir dir(QStringLiteral(":/qml/Orbisk"));
    for (const QString &name : dir.entryList({QStringLiteral("*.qml"), QStringLiteral("*.js")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            texts.insert(name, QString::fromUtf8(file.readAll()));
    }
    return texts;
}

// The member names used as `object.member`, where `object` is not itself a member of something.
QSet<QString> membersUsed(const QString &object)
{
    QSet<QString> names;
    // The lookbehind rejects a word character or dot before the object name: for settings,
    // "settings.quality" matches but "imageSettings.quality" and "root.settings.quality" do not.
    // The name is inserted unescaped, so it must be a plain identifier.
    const QRegularExpression use(QStringLiteral("(?<![\\w.])%1\\.(\\w+)").arg(object));
    const auto texts = documents();
    for (const QString &text : texts) {
        for (auto it = use.globalMatch(text); it.hasNext();)
            names.insert(it.next().captured(1));
    }
    return names;
}

bool hasMember(const QMetaObject &meta, const QString &name)
{
    // Properties are looked up by name; methods are compared by name only, across all of them
    // including inherited ones, so any overload, signal or slot of that name counts.
    if (meta.indexOfProperty(name.toLatin1().constData()) >= 0)
        return true;
    for (int i = 0; i < meta.methodCount(); ++i) {
        if (QString::fromLatin1(meta.method(i).name()) == name)
            return true;
    }
    return false;
}

QStringList propertyNames(const QMetaObject &meta)
{
    QStringList names;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QString name = QString::fromLatin1(meta.property(i).name());
        if (name != QLatin1String("calls"))
            names.append(name);
    }
    return names;
}

void expectCovers(const QMetaObject &real, const QMetaObject &standIn)
{
    for (const QString &name : propertyNames(standIn)) {
        const int index = real.indexOfProperty(name.toLatin1().constData());
        EXPECT_GE(index, 0) << real.className() << " has no property " << name.toStdString();
        // Writability may differ: the tests set values that the documents only read.
        if (index >= 0)
            EXPECT_EQ(real.property(index).metaType(),
                      standIn.property(standIn.indexOfProperty(name.toLatin1().constData())).metaType())
                << name.toStdString();
    }
    for (int i = standIn.methodOffset(); i < standIn.methodCount(); ++i) {
        const QMetaMethod wanted = standIn.method(i);
        if (wanted.methodType() != QMetaMethod::Method || wanted.name() == "clearCalls")
            continue;
        bool found = false;
        for (int j = 0; j < real.methodCount() && !found; ++j) {
            const QMetaMethod method = real.method(j);
            found = method.name() == wanted.name() && method.parameterCount() == wanted.parameterCount();
        }
        EXPECT_TRUE(found) << real.className() << " has no invokable " << wanted.methodSignature().toStdString();
    }
}

} // namespace

TEST(DocumentContract, DocumentsAreCompiledIn)
{
    const auto texts = documents();
    // A missing file here would let the member scans pass silently, since membersUsed reads only
    // what documents() finds.
    for (const char *name : {"main.qml", "AboutDialog.qml", "BeforeAfterView.qml", "SvgImage.qml",
                             "ImageButton.qml", "AppCheckBox.qml"})
        EXPECT_TRUE(texts.contains(QLatin1String(name))) << name;
}

TEST(DocumentContract, ContextObjectsHaveTheMembersTheDocumentsUse)
{
    // Each pair is the context name the documents write before the dot and the meta-object that
    // must carry every member used through it.
    const QList<std::pair<QString, const QMetaObject *>> objects = {
        {QStringLiteral("backend"), &ApplicationViewer::staticMetaObject},
        {QStringLiteral("compressionEngine"), &CompressionEngine::staticMetaObject},
        {QStringLiteral("imagesModel"), &ImagesModel::staticMetaObject},
        {QStringLiteral("sortModel"), &ImagesSortFilterModel::staticMetaObject},
        {QStringLiteral("settings"), &Settings::staticMetaObject},
        {QStringLiteral("folderWatcher"), &FolderWatcher::staticMetaObject},
    };
    for (const auto &[object, meta] : objects) {
        const QSet<QString> used = membersUsed(object);
        for (const QString &name : used)
            EXPECT_TRUE(hasMember(*meta, name)) << object.toStdString() << "." << name.toStdString();
    }
    // Guards against the pattern or the resource folder matching nothing, which would let the loop
    // above pass vacuously.
    EXPECT_FALSE(membersUsed(QStringLiteral("backend")).isEmpty());
}

TEST(DocumentContract, PaletteHasTheKeysTheDocumentsUse)
{
    AppPalette palette;
    palette.setPalette(testPalette(false));
    // The palette is filled from the light test palette; requiring window to be used likewise
    // guards against an empty scan.
    const QSet<QString> used = membersUsed(QStringLiteral("appPalette"));
    EXPECT_TRUE(used.contains(QStringLiteral("window")));
    for (const QString &key : used)
        EXPECT_TRUE(palette.contains(key)) << "appPalette." << key.toStdString();
}

TEST(DocumentContract, StandInsOfferOnlyWhatTheRealObjectsOffer)
{
    expectCovers(ApplicationViewer::staticMetaObject, TestBackend::staticMetaObject);
    expectCovers(CompressionEngine::staticMetaObject, TestEngine::staticMetaObject);
    for (const char *signal : {"runningChanged()", "progressChanged()"})
        EXPECT_GE(CompressionEngine::staticMetaObject.indexOfSignal(signal), 0) << signal;
}
