#pragma once

// The main window's document over a controller, as start-up builds it.

#include <QQmlApplicationEngine>

#include <memory>

class AppPalette;
class ApplicationViewer;

namespace benchwindow {

// The Fusion style, the SVG icons and the palette, the controller published, the main document
// loaded; null when the document did not load. The palette must outlive the engine.
std::unique_ptr<QQmlApplicationEngine> loadMainWindow(ApplicationViewer &viewer, AppPalette &palette);

} // namespace benchwindow
