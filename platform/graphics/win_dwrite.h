// DirectWrite: the factory, font collections, text formats and text layouts.
// Text positions and lengths are UTF-16 code units, as on Windows, whatever
// the size of WCHAR.
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"

// Declares the text interfaces, through which control runs from factory to format to layout.
// DWriteCreateFactory yields a factory, the factory makes a text format from a family, weight,
// style, stretch and size, and a format, a string and a maximum box together make a layout that
// measures and hit-tests the text. A layout is itself a text format, so the format's getters and
// setters can be called on it too. Interfaces derive from IUnknown, and a caller that receives one
// through an out pointer releases it when done.
enum DWRITE_FACTORY_TYPE { DWRITE_FACTORY_TYPE_SHARED = 0, DWRITE_FACTORY_TYPE_ISOLATED = 1 };

// NORMAL and REGULAR share the value 400, so a switch that lists both as cases does not compile.
enum DWRITE_FONT_WEIGHT {
    DWRITE_FONT_WEIGHT_THIN = 100,
    DWRITE_FONT_WEIGHT_EXTRA_LIGHT = 200,
    DWRITE_FONT_WEIGHT_LIGHT = 300,
    DWRITE_FONT_WEIGHT_SEMI_LIGHT = 350,
    DWRITE_FONT_WEIGHT_NORMAL = 400,
    DWRITE_FONT_WEIGHT_REGULAR = 400,
    DWRITE_FONT_WEIGHT_MEDIUM = 500,
    DWRITE_FONT_WEIGHT_SEMI_BOLD = 600,
    DWRITE_FONT_WEIGHT_BOLD = 700,
    DWRITE_FONT_WEIGHT_EXTRA_BOLD = 800,
    DWRITE_FONT_WEIGHT_BLACK = 900
};
enum DWRITE_FONT_STYLE { DWRITE_FONT_STYLE_NORMAL = 0, DWRITE_FONT_STYLE_OBLIQUE = 1, DWRITE_FONT_STYLE_ITALIC = 2 };
enum DWRITE_FONT_STRETCH {
    DWRITE_FONT_STRETCH_UNDEFINED = 0,
    DWRITE_FONT_STRETCH_CONDENSED = 3,
    DWRITE_FONT_STRETCH_NORMAL = 5,
    DWRITE_FONT_STRETCH_EXPANDED = 7
};
// Leading and trailing follow the reading direction, not the screen: under RIGHT_TO_LEFT, LEADING
// means the right edge.
enum DWRITE_TEXT_ALIGNMENT {
    DWRITE_TEXT_ALIGNMENT_LEADING = 0,
    DWRITE_TEXT_ALIGNMENT_TRAILING = 1,
    DWRITE_TEXT_ALIGNMENT_CENTER = 2,
    DWRITE_TEXT_ALIGNMENT_JUSTIFIED = 3
};
enum DWRITE_PARAGRAPH_ALIGNMENT {
    DWRITE_PARAGRAPH_ALIGNMENT_NEAR = 0,
    DWRITE_PARAGRAPH_ALIGNMENT_FAR = 1,
    DWRITE_PARAGRAPH_ALIGNMENT_CENTER = 2
};
// WRAP is the zero value, so this enum must not be tested as a "wraps" boolean. EMERGENCY_BREAK
// splits a word only when it is too wide for a line, whereas WHOLE_WORD lets such a word overflow.
enum DWRITE_WORD_WRAPPING {
    DWRITE_WORD_WRAPPING_WRAP = 0,
    DWRITE_WORD_WRAPPING_NO_WRAP = 1,
    DWRITE_WORD_WRAPPING_EMERGENCY_BREAK = 2,
    DWRITE_WORD_WRAPPING_WHOLE_WORD = 3,
    DWRITE_WORD_WRAPPING_CHARACTER = 4
};
enum DWRITE_READING_DIRECTION {
    DWRITE_READING_DIRECTION_LEFT_TO_RIGHT = 0,
    DWRITE_READING_DIRECTION_RIGHT_TO_LEFT = 1
};
enum DWRITE_TRIMMING_GRANULARITY {
    DWRITE_TRIMMING_GRANULARITY_NONE = 0,
    DWRITE_TRIMMING_GRANULARITY_CHARACTER = 1,
    DWRITE_TRIMMING_GRANULARITY_WORD = 2
};
enum DWRITE_LINE_SPACING_METHOD {
    DWRITE_LINE_SPACING_METHOD_DEFAULT = 0,
    DWRITE_LINE_SPACING_METHOD_UNIFORM = 1
};

// The delimiter lets trimming keep the end of the text, as for a file path: with a backslash and a
// count of 1, the last path component survives. Zero for both keeps no such tail.
struct DWRITE_TRIMMING {
    DWRITE_TRIMMING_GRANULARITY granularity;
    UINT32 delimiter;
    UINT32 delimiterCount;
};
// Covers startPosition up to but not including startPosition + length: start 3 with length 4
// covers positions 3 to 6. A surrogate pair takes two positions.
struct DWRITE_TEXT_RANGE {
    UINT32 startPosition;
    UINT32 length;
};
// width leaves out trailing whitespace, and layoutWidth and layoutHeight are the box that was
// asked for, so text that cannot wrap may measure wider than layoutWidth.
struct DWRITE_TEXT_METRICS {
    float left;
    float top;
    float width;
    float widthIncludingTrailingWhitespace;
    float height;
    float layoutWidth;
    float layoutHeight;
    UINT32 maxBidiReorderingDepth;
    UINT32 lineCount;
};
// The counts nest: newline characters also count as trailing whitespace, and both are part of
// length. A line "ab", space, CR, LF has length 5, trailing whitespace 3 and newline 2. Adding up
// the lengths of earlier lines gives a line's start position.
struct DWRITE_LINE_METRICS {
    UINT32 length;
    UINT32 trailingWhitespaceLength;
    UINT32 newlineLength;
    float height;
    float baseline;
    BOOL isTrimmed;
};
struct DWRITE_HIT_TEST_METRICS {
    UINT32 textPosition;
    UINT32 length;
    float left;
    float top;
    float width;
    float height;
    // An odd level means right-to-left text, so the leading edge is then the right side of the
    // box.
    UINT32 bidiLevel;
    BOOL isText;
    BOOL isTrimmed;
};

extern const IID IID_IDWriteFactory;

class IDWriteInlineObject : public IUnknown {};

class IDWriteFontFamily;

class IDWriteFontCollection : public IUnknown {
public:
    virtual UINT32 GetFontFamilyCount() = 0;
    virtual HRESULT GetFontFamily(UINT32 index, IDWriteFontFamily** fontFamily) = 0;
    // A family that is not found is not an error: the call succeeds and clears exists, so check
    // both before using index.
    virtual HRESULT FindFamilyName(const WCHAR* familyName, UINT32* index, BOOL* exists) = 0;
};

class IDWriteTextFormat : public IUnknown {
public:
    virtual HRESULT SetTextAlignment(DWRITE_TEXT_ALIGNMENT textAlignment) = 0;
    virtual HRESULT SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment) = 0;
    virtual HRESULT SetWordWrapping(DWRITE_WORD_WRAPPING wordWrapping) = 0;
    virtual HRESULT SetReadingDirection(DWRITE_READING_DIRECTION readingDirection) = 0;
    virtual HRESULT SetTrimming(const DWRITE_TRIMMING* trimmingOptions, IDWriteInlineObject* trimmingSign) = 0;
    // The spacing and baseline distances take effect under the UNIFORM method; DEFAULT sizes each
    // line from its content.
    virtual HRESULT SetLineSpacing(DWRITE_LINE_SPACING_METHOD lineSpacingMethod, float lineSpacing,
                                   float baseline) = 0;
    virtual DWRITE_TEXT_ALIGNMENT GetTextAlignment() = 0;
    virtual DWRITE_PARAGRAPH_ALIGNMENT GetParagraphAlignment() = 0;
    virtual DWRITE_WORD_WRAPPING GetWordWrapping() = 0;
    virtual DWRITE_READING_DIRECTION GetReadingDirection() = 0;
    virtual HRESULT GetTrimming(DWRITE_TRIMMING* trimmingOptions, IDWriteInlineObject** trimmingSign) = 0;
    virtual HRESULT GetFontCollection(IDWriteFontCollection** fontCollection) = 0;
    // Leaves out the terminating null, while nameSize below includes it: "Arial" reports 5 and
    // needs a buffer of 6. The locale name pair works the same way.
    virtual UINT32 GetFontFamilyNameLength() = 0;
    virtual HRESULT GetFontFamilyName(WCHAR* fontFamilyName, UINT32 nameSize) = 0;
    virtual DWRITE_FONT_WEIGHT GetFontWeight() = 0;
    virtual DWRITE_FONT_STYLE GetFontStyle() = 0;
    virtual DWRITE_FONT_STRETCH GetFontStretch() = 0;
    virtual float GetFontSize() = 0;
    virtual UINT32 GetLocaleNameLength() = 0;
    virtual HRESULT GetLocaleName(WCHAR* localeName, UINT32 nameSize) = 0;
};

class IDWriteTextLayout : public IDWriteTextFormat {
public:
    virtual HRESULT SetMaxWidth(float maxWidth) = 0;
    virtual HRESULT SetMaxHeight(float maxHeight) = 0;
    virtual HRESULT SetFontWeight(DWRITE_FONT_WEIGHT fontWeight, DWRITE_TEXT_RANGE textRange) = 0;
    virtual HRESULT SetFontSize(float fontSize, DWRITE_TEXT_RANGE textRange) = 0;
    virtual HRESULT SetUnderline(BOOL hasUnderline, DWRITE_TEXT_RANGE textRange) = 0;
    virtual float GetMaxWidth() = 0;
    virtual float GetMaxHeight() = 0;
    // When maxLineCount is too small the call fails but still sets actualLineCount, so a caller
    // can ask once for the count, allocate, and ask again.
    virtual HRESULT GetLineMetrics(DWRITE_LINE_METRICS* lineMetrics, UINT32 maxLineCount,
                                   UINT32* actualLineCount) = 0;
    virtual HRESULT GetMetrics(DWRITE_TEXT_METRICS* textMetrics) = 0;
    // A point outside the text still reports the nearest position, with isInside cleared. On a
    // trailing hit the caret belongs after the cluster: position 4 with length 1 gives 5.
    virtual HRESULT HitTestPoint(float pointX, float pointY, BOOL* isTrailingHit, BOOL* isInside,
                                 DWRITE_HIT_TEST_METRICS* hitTestMetrics) = 0;
    virtual HRESULT HitTestTextPosition(UINT32 textPosition, BOOL isTrailingHit, float* pointX, float* pointY,
                                        DWRITE_HIT_TEST_METRICS* hitTestMetrics) = 0;
    // One range can need several boxes, since it may span lines or mix directions. The origin is
    // added to the returned coordinates.
    virtual HRESULT HitTestTextRange(UINT32 textPosition, UINT32 textLength, float originX, float originY,
                                     DWRITE_HIT_TEST_METRICS* hitTestMetrics, UINT32 maxHitTestMetricsCount,
                                     UINT32* actualHitTestMetricsCount) = 0;
};

class IDWriteFactory : public IUnknown {
public:
    virtual HRESULT GetSystemFontCollection(IDWriteFontCollection** fontCollection,
                                            BOOL checkForUpdates = FALSE) = 0;
    // A null fontCollection selects the system collection. The size is in units of 1/96 inch, so
    // 12 points is passed as 16.
    virtual HRESULT CreateTextFormat(const WCHAR* fontFamilyName, IDWriteFontCollection* fontCollection,
                                     DWRITE_FONT_WEIGHT fontWeight, DWRITE_FONT_STYLE fontStyle,
                                     DWRITE_FONT_STRETCH fontStretch, float fontSize, const WCHAR* localeName,
                                     IDWriteTextFormat** textFormat) = 0;
    // The length is explicit, so string need not be null-terminated.
    virtual HRESULT CreateTextLayout(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                                     float maxWidth, float maxHeight, IDWriteTextLayout** textLayout) = 0;
    virtual HRESULT CreateEllipsisTrimmingSign(IDWriteTextFormat* textFormat,
                                               IDWriteInlineObject** trimmingSign) = 0;
};

// The out pointer is typed IUnknown**, so the compiler cannot check it against iid; the caller
// must cast a pointer of the interface type that iid names.
HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE factoryType, REFIID iid, IUnknown** factory);
