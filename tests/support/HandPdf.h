// PDF documents built by hand for the carving tests: one page whose content stream holds the bytes
// given (or that shows a photo held in an image stream), its objects listed by a cross-reference table and trailer or by a cross-reference stream,
// then "startxref", its number and "%%EOF". Laid at a sector start, offsets that are multiples of
// 512 are sector starts of the disk.
#pragma once

#include <cstdint>
#include <string>

struct HandPdf {
  std::string bytes;
  size_t streamAt = 0;  // the content stream's first byte
  size_t xrefAt = 0;    // the cross-reference section, as "startxref" names it
};

// `beforeEnd` goes between the "startxref" number and "%%EOF" (comment lines).
inline HandPdf MakeHandPdf(const std::string& stream, bool xrefStream = false, const std::string& beforeEnd = "") {
  HandPdf pdf;
  std::string& b = pdf.bytes;
  b = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n",
  };
  size_t offsets[6] = {};
  for (size_t i = 0; i < 4; ++i) {
    offsets[i + 1] = b.size();
    b += std::to_string(i + 1) + " 0 obj\n" + objects[i];
    if (i == 3) {
      pdf.streamAt = b.size();
      b += stream + "\nendstream";
    }
    b += "\nendobj\n";
  }
  pdf.xrefAt = b.size();
  if (xrefStream) {
    // Rows of (1, offset, 0) with field widths 1 4 2, unfiltered; the stream object is number 5.
    offsets[5] = pdf.xrefAt;
    std::string rows;
    for (size_t i = 0; i < 6; ++i) {
      const uint32_t o = static_cast<uint32_t>(offsets[i]);
      rows += static_cast<char>(i == 0 ? 0 : 1);
      for (int k = 3; k >= 0; --k) rows += static_cast<char>(o >> (8 * k));
      rows += i == 0 ? std::string("\xFF\xFF", 2) : std::string(2, '\0');
    }
    b += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  } else {
    b += "xref\n0 5\n0000000000 65535 f\r\n";
    for (size_t i = 1; i <= 4; ++i) {
      const std::string number = std::to_string(offsets[i]);
      b += std::string(10 - number.size(), '0') + number + " 00000 n\r\n";
    }
    b += "trailer\n<< /Size 5 /Root 1 0 R >>\n";
  }
  b += "startxref\n" + std::to_string(pdf.xrefAt) + "\n" + beforeEnd + "%%EOF\n";
  return pdf;
}

// A one-page document showing a photo: its image object's stream holds `photo` as it is, decoded by
// `filter` (a name, or an array whose first name decodes first), and a comment line before that
// object pads the document so that the photo's first byte starts a sector. Listed by a
// cross-reference table and trailer.
struct HandImagePdf {
  std::string bytes;
  size_t photoAt = 0;  // the image stream's data: the photo's first byte, a multiple of 512
};
inline HandImagePdf MakeHandImagePdf(const std::string& photo, uint32_t width, uint32_t height,
                                     const std::string& filter = "/DCTDecode") {
  HandImagePdf pdf;
  std::string& b = pdf.bytes;
  b = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  const std::string content = "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im1 Do Q";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  size_t offsets[6] = {};
  for (size_t i = 0; i < 4; ++i) {
    offsets[i + 1] = b.size();
    b += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::string head = "5 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                           std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter " + filter +
                           " /Length " + std::to_string(photo.size()) + " >>\nstream\n";
  // "%" and its line end at least, blanks between.
  const size_t used = b.size() + 2 + head.size();
  b += "%" + std::string((512 - used % 512) % 512, ' ') + "\n";
  offsets[5] = b.size();
  b += head;
  pdf.photoAt = b.size();
  b += photo + "\nendstream\nendobj\n";
  const size_t xref = b.size();
  b += "xref\n0 6\n0000000000 65535 f\r\n";
  for (size_t i = 1; i <= 5; ++i) {
    const std::string number = std::to_string(offsets[i]);
    b += std::string(10 - number.size(), '0') + number + " 00000 n\r\n";
  }
  b += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The document with its "startxref" number replaced by `value`.
inline std::string WithStartXref(const HandPdf& pdf, const std::string& value) {
  std::string b = pdf.bytes;
  const size_t number = b.rfind("startxref\n") + 10;
  b.replace(number, b.find('\n', number) - number, value);
  return b;
}
