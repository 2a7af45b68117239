// The stand-ins of the Quick Tests offer nothing that the real objects lack: every property and
// invokable the documents reach through them exists on the real class under the same name.
#include "QmlTestHarness.h"

#include "engine/CompressionEngine.h"

#ifdef TINDREL_HAVE_CONTROLLER
#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#endif

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

#include <gtest/gtest.h>

namespace {

// Names of the stand-in's own properties and invokables, without the recording helpers.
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

QList<QMetaMethod> invokables(const QMetaObject &meta)
{
    QList<QMetaMethod> methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Method && method.name() != "clearCalls")
            methods.append(method);
    }
    return methods;
}

bool hasMethod(const QMetaObject &meta, const QMetaMethod &wanted)
{
    for (int i = 0; i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.name() == wanted.name() && method.parameterCount() == wanted.parameterCount()
            && (method.methodType() == QMetaMethod::Method || method.methodType() == QMetaMethod::Slot))
            return true;
    }
    return false;
}

void expectCovers(const QMetaObject &real, const QMetaObject &standIn)
{
    for (const QString &name : propertyNames(standIn)) {
        const int index = real.indexOfProperty(name.toLatin1().constData());
        EXPECT_GE(index, 0) << real.className() << " has no property " << name.toStdString();
        if (index >= 0) {
            const QMetaProperty wanted = standIn.property(standIn.indexOfProperty(name.toLatin1().constData()));
            // Writability may differ: the tests set values that the documents only read.
            EXPECT_EQ(real.property(index).metaType(), wanted.metaType()) << name.toStdString();
        }
    }
    for (const QMetaMethod &method : invokables(standIn))
        EXPECT_TRUE(hasMethod(real, method))
            << real.className() << " has no invokable " << method.methodSignature().toStdString();
}

} // namespace

TEST(StandInContract, EngineStandInMatchesCompressionEngine)
{
    expectCovers(CompressionEngine::staticMetaObject, TestEngine::staticMetaObject);
    // The stand-in's signals are the engine's too.
    for (const char *signal : {"runningChanged()", "progressChanged()"})
        EXPECT_GE(CompressionEngine::staticMetaObject.indexOfSignal(signal), 0) << signal;
}

#ifdef TINDREL_HAVE_CONTROLLER
TEST(StandInContract, BackendStandInMatchesApplicationViewer)
{
    expectCovers(ApplicationViewer::staticMetaObject, TestBackend::staticMetaObject);
}

TEST(StandInContract, PaletteStandInKeysExistInAppPalette)
{
    QQmlPropertyMap standIn;
    fillTestPalette(&standIn, false);
    AppPalette palette;
    for (const QString &key : standIn.keys())
        EXPECT_TRUE(palette.contains(key)) << "AppPalette has no key " << key.toStdString();
}
#endif
