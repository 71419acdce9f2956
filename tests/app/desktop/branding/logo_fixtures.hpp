#pragma once
// Logo images for the renderer and cache tests, made at test time, and the offscreen Qt application they draw
// under.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <array>
#include <cstdint>
#include <string>

#include "tests/testkit/qt_application.hpp"

namespace brevantix::logotest {

// The offscreen Qt application the logos are drawn under.
inline void EnsureGuiApplication() {
    testkit::EnsureGuiApplication();
}

inline std::string Encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline QImage Filled(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

inline std::string MakePng(int width, int height, QColor color = Qt::red) {
    return Encode(Filled(width, height, color), "PNG");
}

inline std::string MakeJpeg(int width, int height, QColor color = Qt::blue) {
    return Encode(Filled(width, height, color).convertToFormat(QImage::Format_RGB32), "JPEG", 90);
}

inline QImage Decode(const std::string& png) {
    return QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
}

// A 1x1 GIF89a.
inline std::string Gif() {
    static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                          0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                          0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                          0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A 1x1 lossless WebP.
inline std::string WebP() {
    static const unsigned char bytes[] = {0x52, 0x49, 0x46, 0x46, 0x1a, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
                                          0x56, 0x50, 0x38, 0x4c, 0x0d, 0x00, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x00,
                                          0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

inline std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string BigEndian(std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
}

// A PNG whose header claims width x height (8-bit RGBA) with a correct CRC, followed by empty image data: enough
// for anything that reads the size before decoding, and nothing decodes.
inline std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    const auto chunk = [](const std::string& typeAndData) {
        return BigEndian(static_cast<std::uint32_t>(typeAndData.size() - 4)) + typeAndData +
               BigEndian(Crc32(typeAndData));
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR" + BigEndian(width) + BigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           chunk("IDAT") + chunk("IEND");
}

}  // namespace brevantix::logotest
