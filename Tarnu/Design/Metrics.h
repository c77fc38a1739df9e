#pragma once

// The sizes of the design system, in points (one point is one logical pixel),
// in one place so that screens built on the same controls line up.
namespace tarnu::metrics {

// Pill button: the primary action.
inline constexpr double pillHeight = 44, pillHeightCompact = 30;
inline constexpr double pillFont = 14, pillFontCompact = 12.5;
inline constexpr double pillPadding = 22, pillPaddingCompact = 14;
inline constexpr double pillKeyTrailing = 8, pillKeyTrailingCompact = 5;
inline constexpr double pillSpacing = 10;
inline constexpr double pillPressedScale = 0.98;
inline constexpr double pillDisabledOpacity = 0.35;
inline constexpr double keyBadge = 28, keyBadgeCompact = 22;
inline constexpr double keyBadgeFont = 12, keyBadgeFontCompact = 11;
inline constexpr double keyBadgePadding = 9, keyBadgePaddingCompact = 7;
inline constexpr double keyBadgeAlpha = 0.16;

// Quiet and icon buttons.
inline constexpr double quietFont = 13;
inline constexpr double pressedOpacity = 0.6;
inline constexpr double iconGlyphScale = 0.42;

// Tile button: raised capsule, or the small settings tile.
inline constexpr double tileHeight = 34, tileHeightCompact = 30, tileHeightSettings = 26;
inline constexpr double tileFont = 13, tileFontCompact = 12.5;
inline constexpr double tilePadding = 14, tilePaddingSettings = 12;
inline constexpr double tileRadiusSettings = 7;
inline constexpr double tileDisabledOpacity = 0.4, tilePressedOpacity = 0.7;

// Text field.
inline constexpr double fieldHeight = 40, fieldPadding = 14, fieldRadius = 11, fieldFont = 14;

// Switch.
inline constexpr double switchWidth = 32, switchHeight = 18, switchKnob = 14, switchKnobInset = 2;
inline constexpr double switchDisabledOpacity = 0.4;

// Surfaces and chips.
inline constexpr double settingsSurfaceRadius = 10;
inline constexpr double optionalSurfaceRadius = 16;
inline constexpr double chipHeight = 22, chipPadding = 9, chipSpacing = 6, chipFont = 11.5, chipDot = 6;
inline constexpr double chipDotLow = 0.35;
inline constexpr double keyChipSide = 24, keyChipPadding = 6, keyChipRadius = 8, keyChipFont = 11;
inline constexpr double breathingPhase = 1.4;

// Hairlines and borders.
inline constexpr double border = 0.5, hairline = 1, raisedBorder = 0.75;

// Progress.
inline constexpr double spinnerStroke = 1.6, spinnerTurn = 0.8;
inline constexpr double spinnerSide = 13, spinnerSideMini = 10;
inline constexpr double busyDelay = 0.15, placeholderDelay = 0.25;
inline constexpr double shimmerBand = 28, shimmerSpeed = 75, shimmerRest = 0.15;

// List rows that placeholders stand in for.
inline constexpr double rowPadding = 16, rowSpacing = 12, rowTile = 32, rowTileRadius = 9;
inline constexpr double rowInsetWithTile = 60, placeholderLow = 0.55;

}  // namespace tarnu::metrics
