// Each carved format's one registration: its signature rows in the deep scan's matcher
// (AddSignatureRow, under the rows' fixed order numbers), its file-end checker (SetCarveChecker) and
// its preview-text and document readers where it has them. A format's file holds all of these;
// RegisterFileCheckers calls every function here.
#pragma once

#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/SignatureMatch.h"
#include "FoundFiles/FileTypeIds.h"

// Documents
void RegisterOle2Format();        // OLE2 compound files: Word, Excel, PowerPoint and the rest
void RegisterAccessFormats();     // Access databases (MDB, ACCDB)
void RegisterChmFormat();
void RegisterPdfFormat();
void RegisterHlpFormat();         // WinHelp
void RegisterPublisherFormat();
void RegisterRtfFormat();
void RegisterMarkupFormats();     // MHT, HTML and XML
void RegisterVisualStudioFormats();  // DSW workspaces and SLN solutions
// Pictures and photos
void RegisterPngFormat();
void RegisterGifFormat();
void RegisterJpegFormat();
void RegisterPsdFormat();
void RegisterBmpFormat();
void RegisterTiffFormat();        // TIFF and TIFF-structured camera RAW
void RegisterRafFormat();
void RegisterDwgFormat();
void RegisterEpsFormat();
// Audio and video (MP4/MOV and MTS rows: RegisterVideoCarveCheckers in Carve/Video)
void RegisterMatroskaFormat();
void RegisterMp3Format();
void RegisterMidiFormat();
void RegisterAsfFormat();         // WMV
void RegisterWmaFormat();
void RegisterOggFormat();
void RegisterApeFormat();
void RegisterFlvFormat();
void RegisterRealMediaFormat();   // RealAudio and RealMedia
void RegisterRiffFormat();        // WAV, AVI, ANI, CDR
void RegisterMpegPsFormat();
// Archives and programs
void RegisterCabFormat();
void RegisterMcbFormat();
void RegisterSevenZipFormat();
void RegisterZipFormat();         // zip and the OOXML documents
void RegisterRarFormat();
void RegisterJarFormat();
void RegisterExeFormat();
void RegisterClassFormat();
