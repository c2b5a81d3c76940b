// The layout of an Office Open XML document's text for its preview (ReadOoxmlText): the words of
// its text elements as the document lays them out, paragraphs on lines of their own and the cells
// of a table (a Word or PowerPoint table, or a sheet's row) separated by tabs, a sheet's numbers as
// they are stored. The carved files' names keep the plain run of words of CollectXmlText.
//
// The XML is a found file's: it may be cut anywhere or damaged. The walk goes from tag to tag
// through the bytes it was given and never looks past them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// In a sheet's row (of a workbook of either kind), the empty columns between two cells are shown
// as at most this many tabs.
constexpr uint32_t kMaxTabsBetweenCells = 16;

// The text of a Word body (word/document.xml) or of slides (ppt/slides/slide<n>.xml, joined), in
// UTF-8, lines ended by CR LF.
std::string WordprocessingText(std::string_view xml);
// The items of a workbook's shared-string table (xl/sharedStrings.xml), phonetic runs left out.
std::vector<std::string> SharedStringItems(std::string_view xml);
// A worksheet's rows (xl/worksheets/sheet<n>.xml), one line each, its cells in their columns
// separated by tabs: shared strings by their index, numbers and inline strings as stored.
std::string WorksheetText(std::string_view xml, const std::vector<std::string>& sharedStrings);
