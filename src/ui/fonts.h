#pragma once
// The fonts compiled into the program: JetBrains Mono (family "JetBrains Mono") and
// the Material Icons icon font (family "Material Icons").

namespace velmor::ui {

// Registers the embedded fonts with the application's font database. Call once after
// the QGuiApplication exists; later calls do nothing.
void registerFonts();

} // namespace velmor::ui
