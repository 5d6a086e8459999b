// Style scopes: a guard pushes a fixed set of style variables, colours and
// (two of them) a font in its constructor and pops exactly those in its
// destructor, so early returns and exceptions keep Dear ImGui's stacks
// balanced. Colours are read from the theme at construction.
#pragma once

#include <imgui.h>

// Accent button: the Build button.
class ColorScope {
public:
    ColorScope();
    ~ColorScope();
    ColorScope(const ColorScope&) = delete;
    ColorScope& operator=(const ColorScope&) = delete;
};

// Combo boxes in the panels: their drop-down and arrow button.
class ColorScopePanel {
public:
    ColorScopePanel();
    ~ColorScopePanel();
    ColorScopePanel(const ColorScopePanel&) = delete;
    ColorScopePanel& operator=(const ColorScopePanel&) = delete;
};

// Entries in the danger colours (red text, dark red hover).
class ColorScopeText {
public:
    ColorScopeText();
    ~ColorScopeText();
    ColorScopeText(const ColorScopeText&) = delete;
    ColorScopeText& operator=(const ColorScopeText&) = delete;
};

// Dimmed buttons of the library panel.
class ColorScopeTint {
public:
    ColorScopeTint();
    ~ColorScopeTint();
    ColorScopeTint(const ColorScopeTint&) = delete;
    ColorScopeTint& operator=(const ColorScopeTint&) = delete;
};

// Compact square-padded buttons of the events tab.
class StyleScopeFrame {
public:
    StyleScopeFrame();
    ~StyleScopeFrame();
    StyleScopeFrame(const StyleScopeFrame&) = delete;
    StyleScopeFrame& operator=(const StyleScopeFrame&) = delete;
};

// Borderless text buttons.
class StyleScopeList {
public:
    StyleScopeList();
    ~StyleScopeList();
    StyleScopeList(const StyleScopeList&) = delete;
    StyleScopeList& operator=(const StyleScopeList&) = delete;
};

// A bus strip's mute button (on: the bus is muted).
class MixerStyleScopeA {
public:
    explicit MixerStyleScopeA(bool on);
    ~MixerStyleScopeA();
    MixerStyleScopeA(const MixerStyleScopeA&) = delete;
    MixerStyleScopeA& operator=(const MixerStyleScopeA&) = delete;
};

// A bus strip's solo button (on: the bus is soloed).
class MixerStyleScopeB {
public:
    explicit MixerStyleScopeB(bool on);
    ~MixerStyleScopeB();
    MixerStyleScopeB(const MixerStyleScopeB&) = delete;
    MixerStyleScopeB& operator=(const MixerStyleScopeB&) = delete;
};

// Popups and context menus, in the small font.
class StyleScopePopup {
public:
    StyleScopePopup();
    ~StyleScopePopup();
    StyleScopePopup(const StyleScopePopup&) = delete;
    StyleScopePopup& operator=(const StyleScopePopup&) = delete;

private:
    bool fontPushed = false;
};

// Frame-coloured toolbar buttons (library panel, toolbars, Cancel buttons).
class LibraryStyleScope {
public:
    LibraryStyleScope();
    ~LibraryStyleScope();
    LibraryStyleScope(const LibraryStyleScope&) = delete;
    LibraryStyleScope& operator=(const LibraryStyleScope&) = delete;
};

// Light secondary buttons with dark text.
class PanelStyleScope {
public:
    PanelStyleScope();
    ~PanelStyleScope();
    PanelStyleScope(const PanelStyleScope&) = delete;
    PanelStyleScope& operator=(const PanelStyleScope&) = delete;
};

// Every tooltip, in the small face of the current size preset, at full
// strength even when it speaks for a disabled item.
class TooltipStyleScope {
public:
    TooltipStyleScope();
    ~TooltipStyleScope();
    TooltipStyleScope(const TooltipStyleScope&) = delete;
    TooltipStyleScope& operator=(const TooltipStyleScope&) = delete;

private:
    bool fontPushed = false;
    bool alphaPushed = false;
};
