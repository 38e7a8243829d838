// The pictures the continuity observer shows the vision model, drawn with QPainter on a QImage.
// Qt's own text drawing needs a GUI application object and its font database, which the
// windowless host never makes, so label glyphs are read with FreeType and filled as paths.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "longvideo/video_continuity_observer.h"

namespace moravel::longvideo::VideoContinuityObserver {
namespace {

constexpr double labelSize = 20;
// The ground and the labels: 0.85 and 0.05 of full intensity.
const QColor groundGrey(217, 217, 217);
const QColor labelGrey(13, 13, 13);
// A canvas side no caller comes near; keeps a bad argument from asking for gigabytes.
constexpr int largestSide = 16384;

struct FontFile {
    std::string path;
    int index = 0;
    bool embolden = false;
};

// "HelveticaNeue-Bold" where it is installed, else a bold sans-serif (the bootstrap installs
// Liberation Sans). Looked up once per process.
const std::optional<FontFile>& labelFontFile() {
    static const std::optional<FontFile> found = []() -> std::optional<FontFile> {
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (config == nullptr) return std::nullopt;
        std::optional<FontFile> result;
        if (FcPattern* pattern = FcPatternCreate()) {
            for (const char* family : {"Helvetica Neue", "Liberation Sans", "sans-serif"})
                FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
            FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
            FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
            FcConfigSubstitute(config, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult outcome = FcResultNoMatch;
            if (FcPattern* match = FcFontMatch(config, pattern, &outcome)) {
                FcChar8* file = nullptr;
                int index = 0;
                FcBool embolden = FcFalse;
                if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
                    FcPatternGetInteger(match, FC_INDEX, 0, &index);
                    FcPatternGetBool(match, FC_EMBOLDEN, 0, &embolden);
                    result = FontFile{reinterpret_cast<const char*>(file), index, embolden == FcTrue};
                }
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
        FcConfigDestroy(config);
        return result;
    }();
    return found;
}

// The label font of one comparison picture: glyph outlines in font units, scaled to size 20.
class LabelFont {
public:
    LabelFont() {
        const auto& file = labelFontFile();
        if (!file || FT_Init_FreeType(&library_) != 0) throw Failure::unreadableImage();
        if (FT_New_Face(library_, file->path.c_str(), file->index, &face_) != 0 || !FT_IS_SCALABLE(face_) ||
            face_->units_per_EM == 0) {
            release();
            throw Failure::unreadableImage();
        }
        embolden_ = file->embolden;
        scale_ = labelSize / face_->units_per_EM;
    }
    ~LabelFont() { release(); }
    LabelFont(const LabelFont&) = delete;
    LabelFont& operator=(const LabelFont&) = delete;

    // One line of ASCII text as a filled path whose baseline starts at `origin` (y down).
    QPainterPath line(std::string_view text, QPointF origin) const {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        double pen = 0;
        FT_UInt previous = 0;
        for (const char c : text) {
            const FT_UInt glyph = FT_Get_Char_Index(face_, static_cast<unsigned char>(c));
            if (previous != 0 && glyph != 0 && FT_HAS_KERNING(face_)) {
                FT_Vector kerning{};
                if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_UNSCALED, &kerning) == 0)
                    pen += static_cast<double>(kerning.x) * scale_;
            }
            if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
                face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
                throw Failure::unreadableImage();
            FT_Outline& outline = face_->glyph->outline;
            if (embolden_) FT_Outline_Embolden(&outline, face_->units_per_EM / 24);
            static const FT_Outline_Funcs decomposer{&moveTo, &lineTo, &conicTo, &cubicTo, 0, 0};
            Sink sink{&path, origin.x() + pen, origin.y(), scale_};
            if (FT_Outline_Decompose(&outline, &decomposer, &sink) != 0) throw Failure::unreadableImage();
            path.closeSubpath();
            pen += static_cast<double>(face_->glyph->advance.x) * scale_;
            previous = glyph;
        }
        return path;
    }

private:
    struct Sink {
        QPainterPath* path;
        double x;
        double y;
        double scale;
        QPointF at(const FT_Vector* v) const { return {x + v->x * scale, y - v->y * scale}; }
    };

    static int moveTo(const FT_Vector* to, void* user) {
        auto* sink = static_cast<Sink*>(user);
        sink->path->closeSubpath();
        sink->path->moveTo(sink->at(to));
        return 0;
    }
    static int lineTo(const FT_Vector* to, void* user) {
        auto* sink = static_cast<Sink*>(user);
        sink->path->lineTo(sink->at(to));
        return 0;
    }
    static int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
        auto* sink = static_cast<Sink*>(user);
        sink->path->quadTo(sink->at(control), sink->at(to));
        return 0;
    }
    static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
        auto* sink = static_cast<Sink*>(user);
        sink->path->cubicTo(sink->at(c1), sink->at(c2), sink->at(to));
        return 0;
    }

    void release() {
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
        face_ = nullptr;
        library_ = nullptr;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    bool embolden_ = false;
    double scale_ = 0;
};

bool hasPixels(const platform::Picture& picture) {
    return picture.width > 0 && picture.height > 0;
}

// The picture as a QImage over its own bytes (no copy); premultiplied when it has alpha, so
// that smooth scaling does not bleed the colour of transparent pixels.
QImage sourceImage(const platform::Picture& picture) {
    if (!hasPixels(picture)) throw Failure::unreadableImage();
    const auto channels = static_cast<std::size_t>(picture.channels());
    const auto expected =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * channels;
    if (picture.pixels.size() != expected) throw Failure::unreadableImage();
    const QImage view(picture.pixels.data(), picture.width, picture.height,
                      static_cast<qsizetype>(picture.width * channels),
                      picture.hasAlpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QImage image = picture.hasAlpha ? view.convertToFormat(QImage::Format_RGBA8888_Premultiplied) : view;
    if (image.isNull()) throw Failure::unreadableImage();
    return image;
}

// A canvas of 8-bit R, G, B and an unused fourth byte: every byte 255, then the grey ground.
QImage makeCanvas(int width, int height) {
    if (width < 1 || height < 1 || width > largestSide || height > largestSide)
        throw Failure::unreadableImage();
    QImage canvas(width, height, QImage::Format_RGBX8888);
    if (canvas.isNull()) throw Failure::unreadableImage();
    canvas.fill(QColor(255, 255, 255));
    canvas.fill(groundGrey);
    return canvas;
}

void prepare(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

// Draws `image` into `target` (canvas coordinates, y down, never rounded). A large reduction
// is first made with Qt's area-averaging scaler so that detail is filtered rather than
// skipped; the remaining fraction of a pixel is placed by the painter with anti-aliased edges.
void drawPicture(QPainter& painter, const QImage& image, const QRectF& target) {
    if (!(target.width() > 0) || !(target.height() > 0)) return;
    const int reducedWidth = std::max(1, static_cast<int>(std::ceil(target.width())));
    const int reducedHeight = std::max(1, static_cast<int>(std::ceil(target.height())));
    if (reducedWidth < image.width() || reducedHeight < image.height()) {
        const QImage reduced =
            image.scaled(std::min(reducedWidth, image.width()), std::min(reducedHeight, image.height()),
                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (reduced.isNull()) throw Failure::unreadableImage();
        painter.drawImage(target, reduced, QRectF(reduced.rect()));
        return;
    }
    painter.drawImage(target, image, QRectF(image.rect()));
}

llm::PictureBitmap bitmapOf(const QImage& canvas) {
    llm::PictureBitmap bitmap;
    bitmap.width = canvas.width();
    bitmap.height = canvas.height();
    bitmap.rgb.resize(static_cast<std::size_t>(canvas.width()) * static_cast<std::size_t>(canvas.height()) *
                      3);
    auto* out = bitmap.rgb.data();
    for (int y = 0; y < canvas.height(); ++y) {
        const uchar* row = canvas.constScanLine(y);
        for (int x = 0; x < canvas.width(); ++x, out += 3) std::memcpy(out, row + 4 * x, 3);
    }
    return bitmap;
}

// A panel rectangle with its origin at the canvas's bottom left and y growing upwards.
struct Panel {
    double x;
    double y;
    double width;
    double height;
};

// The label in a top band of 32, the picture fitted and centred below it with a margin of 4.
bool drawPanel(const platform::Picture& picture, std::string_view label, const LabelFont& font,
               QPainter& painter, double canvasHeight, const Panel& panel) {
    if (!hasPixels(picture)) return false;
    const QImage image = sourceImage(picture);
    const double top = canvasHeight - (panel.y + panel.height);  // of the panel, y down
    painter.fillPath(font.line(label, QPointF(panel.x + 8, top + 23)), labelGrey);

    const double areaX = panel.x + 4;
    const double areaY = panel.y + 4;
    const double areaWidth = panel.width - 8;
    const double areaHeight = panel.height - 36;
    const double k = std::min(areaWidth / picture.width, areaHeight / picture.height);
    if (!(k > 0)) return true;
    const double width = k * picture.width;
    const double height = k * picture.height;
    const double x = areaX + (areaWidth - width) / 2;
    const double y = areaY + (areaHeight - height) / 2;
    drawPicture(painter, image, QRectF(x, canvasHeight - (y + height), width, height));
    return true;
}

}  // namespace

llm::PictureBitmap rgbBitmap(const platform::Picture& picture, int width, int height) {
    const QImage image = sourceImage(picture);
    QImage canvas = makeCanvas(width, height);
    {
        QPainter painter(&canvas);
        if (!painter.isActive()) throw Failure::unreadableImage();
        prepare(painter);
        drawPicture(painter, image, QRectF(0, 0, width, height));
    }
    return bitmapOf(canvas);
}

llm::PictureBitmap describePicture(const platform::Picture& frame, int maximumEdge) {
    if (!hasPixels(frame)) throw Failure::unreadableImage();
    const std::int64_t longer = std::max(frame.width, frame.height);
    std::int64_t width = frame.width;
    std::int64_t height = frame.height;
    // In whole numbers, so that the longer side comes out exactly at the edge.
    if (longer > maximumEdge) {
        const std::int64_t edge = std::max(0, maximumEdge);
        width = std::max<std::int64_t>(1, frame.width * edge / longer);
        height = std::max<std::int64_t>(1, frame.height * edge / longer);
    }
    return rgbBitmap(frame, static_cast<int>(width), static_cast<int>(height));
}

llm::PictureBitmap comparisonImage(int side, const platform::Picture& candidate,
                                   const platform::Picture& original, const platform::Picture& previous) {
    QImage canvas = makeCanvas(side, side);
    const LabelFont font;
    const double s = side;
    const double b = 0.36 * s;
    {
        QPainter painter(&canvas);
        if (!painter.isActive()) throw Failure::unreadableImage();
        prepare(painter);
        if (!drawPanel(candidate, "CANDIDATE", font, painter, s, {0, b, s, s - b}) ||
            !drawPanel(original, "ORIGINAL", font, painter, s, {0, 0, s / 2, b}) ||
            !drawPanel(previous, "PREVIOUS", font, painter, s, {s / 2, 0, s / 2, b}))
            throw Failure::unreadableImage();
    }
    return bitmapOf(canvas);
}

}  // namespace moravel::longvideo::VideoContinuityObserver
