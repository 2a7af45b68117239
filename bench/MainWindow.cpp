/*
 * Builds the main window's engine as start-up does. It sets the Fusion style before creating the
 * engine, registers the SVG provider and the palette, and lets the viewer set up the engine. It
 * then loads the main document, returning null on failure.
 */
#include "MainWindow.h"

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/MainDocument.h"
#include "app/SvgImageProvider.h"

#include <QQmlContext>
#include <QQuickStyle>

namespace benchwindow {

std::unique_ptr<QQmlApplicationEngine> loadMainWindow(ApplicationViewer &viewer, AppPalette &palette)
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImageProvider(QStringLiteral("svgimage"), new SvgImageProvider);
    engine->rootContext()->setContextProperty(QStringLiteral("appPalette"), &palette);
    viewer.setup(engine.get());
    if (!startup::loadMainDocument(*engine))
        return nullptr;
    return engine;
}

} // namespace benchwindow
