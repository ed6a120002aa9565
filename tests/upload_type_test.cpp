/*
 * Checks three decisions made on outside input: whether an uploaded file is kept, what a virus
 * scanner's reply means, and which scanner addresses are accepted. An upload is judged by the list
 * of allowed extensions, its file name and its first bytes together, and the verdict is a content
 * type, or null when the file is not kept. The scanner tests need no scanner, as they pass reply
 * texts and addresses straight to the functions that read them.
 */
#include "scan/upload_type.h"

#include <string>

#include <gtest/gtest.h>

#include "scan/virus_scan.h"

namespace {

const char kShipped[] = "pdf, jpg, jpeg, png, gif, webp, txt, csv, docx, xlsx, odt, ods, zip";
// Holds NUL bytes, so it is turned into a string with its size, less one for the NUL that ends the
// literal.
const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
const char kZip[] = "PK\x03\x04\x14\0\0\0\x08\0";
const char kDocx[] = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Cuts the bytes to kTypeHeadBytes before asking for the verdict, so a case may give a longer text
// and only its head is judged. The result is compared as text or with null.
const char* verdict(const char* allowed, const char* name, const std::string& head) {
    std::string cut = head.substr(0, kTypeHeadBytes);
    return upload_type_verdict(allowed, name, reinterpret_cast<const unsigned char*>(cut.data()), cut.size());
}

// Puts a NUL after each character, which is little-endian UTF-16 for ASCII input only: "<" becomes
// 3c 00. The length 2 belongs to the byte order mark, ff fe.
std::string utf16le(const std::string& ascii, bool bom) {
    std::string out = bom ? std::string("\xff\xfe", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(UploadType, EachFileIsKeptByItsNameAndItsFirstBytes) {
    struct Case {
        const char* name;
        const char* file_name;
        // A head written as a bare literal ends at its first NUL, so the JPEG case passes just the
        // four bytes ff d8 ff e0. Where bytes after a NUL matter, as in the WebP cases, the string
        // is built with a length.
        std::string head;
        const char* want;  // null: not kept
        // Comes last so that most rows can leave it out and use the shipped list. The rows that
        // set it allow types outside that list, such as "doc", which has no signature to compare:
        // OLE bytes are kept as application/octet-stream, while an executable or UTF-16 HTML under
        // that name is still refused.
        const char* allowed = kShipped;
    } cases[] = {
        {"a PDF", "invoice.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "application/pdf"},
        {"the extension in any case", "invoice.PDF", "%PDF-1.4\n", "application/pdf"},
        {"a PNG", "photo.png", std::string(kPng, sizeof kPng - 1), "image/png"},
        {"a JPEG as .jpeg", "photo.jpeg", "\xff\xd8\xff\xe0\0\x10JFIF", "image/jpeg"},
        {"a GIF89a", "a.gif", "GIF89a\x01\0\x01\0", "image/gif"},
        {"a GIF87a", "a.gif", "GIF87a\x01\0\x01\0", "image/gif"},
        {"a WebP", "a.webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"a RIFF that is no WebP", "a.webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), nullptr},
        {"a docx that is a ZIP", "cv.docx", std::string(kZip, sizeof kZip - 1), kDocx},
        {"a docx that is no ZIP", "cv.docx", "<w:document>", nullptr},
        {"an odt", "a.odt", std::string(kZip, sizeof kZip - 1), "application/vnd.oasis.opendocument.text"},
        {"an empty ZIP", "a.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip"},
        {"PNG bytes named .exe", "photo.exe", std::string(kPng, sizeof kPng - 1), nullptr},
        {"PNG bytes named .pdf", "photo.pdf", std::string(kPng, sizeof kPng - 1), nullptr},
        {"a double extension", "a.pdf.exe", "%PDF-1.7\n", nullptr},
        {"no extension", "README", "plain text", nullptr},
        {"a name ending in a dot", "a.pdf.", "%PDF-1.7\n", nullptr},
        {"a name ending in a blank", "a.pdf ", "%PDF-1.7\n", nullptr},
        {"the extension of the last path component", "C:\\fakepath\\x.pdf", "%PDF-1.7\n", "application/pdf"},
        {"a dot in the folder only", "C:\\my.pdf\\scan", "%PDF-1.7\n", nullptr},
        {"plain text", "notes.txt", "Dear staff,\nplease call.\n", "text/plain"},
        {"Windows-1252 text", "notes.txt",
         "Gr\xfc\xdf"
         "e, \x80 5\r\n",
         "text/plain"},
        {"UTF-8 text with its BOM", "notes.txt", "\xef\xbb\xbfZ\xc3\xbcrich\n", "text/plain"},
        {"CSV", "list.csv", "name;mail\nBob;bob@example.org\n", "text/csv"},
        {"UTF-16 text with a BOM", "notes.txt", utf16le("Dear staff", true), nullptr},
        {"a NUL in text", "notes.txt", std::string("ab\0cd", 5), nullptr},
        {"an empty .txt", "empty.txt", "", "text/plain"},
        {"an empty .csv", "empty.csv", "", "text/csv"},
        {"an empty .pdf", "empty.pdf", "", nullptr},
        {"HTML named .txt", "notes.txt", "<html><body>hi</body></html>", nullptr},
        {"HTML after blanks, a BOM, a comment and a doctype", "notes.txt",
         "\xef\xbb\xbf \r\n<!--x--><!DOCTYPE html5>\n  <SCRIPT>alert(1)</SCRIPT>", nullptr},
        {"a doctype of HTML", "a.txt", "<!doctype html>", nullptr},
        {"a bare HTML comment", "a.txt", "<!-- note -->", nullptr},
        {"a tag at the very end", "a.txt", "<p", nullptr},
        {"a tag name that merely starts like one", "a.txt", "<pre-formatted notes>", "text/plain"},
        {"an SVG named .jpg", "photo.jpg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>", nullptr},
        {"an SVG after an XML declaration", "drawing.txt", "<?xml version=\"1.0\"?>\n<svg>", nullptr},
        {"XML that is no SVG", "data.txt", "<?xml version=\"1.0\"?>\n<order>1</order>", "text/plain"},
        {"UTF-16 HTML", "notes.doc", utf16le("<html>", true), nullptr, "doc"},
        {"markup past 1445 bytes", "a.txt", std::string(1445, ' ') + "<html>", "text/plain"},
        {"a #! script", "run.txt", "#!/bin/sh\nrm -rf /\n", nullptr},
        {"a PE named .pdf", "a.pdf", "MZ\x90\0\x03\0", nullptr},
        {"an ELF named .csv", "a.csv",
         "\x7f"
         "ELF\x02\x01\x01",
         nullptr},
        {"a Mach-O named .txt", "a.txt", "\xcf\xfa\xed\xfe\x07\0\0\x01", nullptr},
        {"a listed type with no signature of its own", "old.doc", "\xd0\xcf\x11\xe0", "application/octet-stream",
         "doc"},
        {"an executable under a listed type without a signature", "old.doc", "MZ\x90\0", nullptr, "doc"},
        {"an active type that is not listed", "page.html", "<html>", nullptr},
        {"an active type listed explicitly", "page.htm", "<html>", "application/octet-stream", "txt, htm"},
        {"an empty file of an active type listed explicitly", "page.htm", "", nullptr, "txt, htm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = verdict(c.allowed, c.file_name, c.head);
        // The message in the null branch is printed only on failure, when `got` is a real string
        // that names the type wrongly given.
        if (c.want)
            EXPECT_STREQ(got, c.want);
        else
            EXPECT_EQ(got, nullptr) << got;
    }
}

TEST(UploadType, AListOfNoExtensionKeepsNothingAndListsAreCaseAndBlankFree) {
    // An empty list turns uploads off, even for plain text.
    EXPECT_EQ(verdict("", "a.txt", "text"), nullptr);
    // Case is ignored in the list and in the file name, and blanks or tabs around an entry do not
    // count. The next line shows that a blank alone separates entries too.
    EXPECT_STREQ(verdict(" PDF ,\tTXT", "a.pdf", "%PDF-1.7"), "application/pdf");
    EXPECT_STREQ(verdict("pdf txt", "a.TXT", "text"), "text/plain");
    // Entries are compared whole, so "pdfx" does not allow "pdf".
    EXPECT_EQ(verdict("pdfx", "a.pdf", "%PDF-1.7"), nullptr);
    FailReason why;
    EXPECT_TRUE(upload_types_valid(kShipped, &why));
    // The empty list is a valid setting, although it keeps no file.
    EXPECT_TRUE(upload_types_valid("", &why));
    // Entries are written without their dot, and a semicolon is no separator. The last two lines
    // set the length limit: 16 letters pass and 17 do not.
    EXPECT_FALSE(upload_types_valid(".pdf", &why));
    EXPECT_FALSE(upload_types_valid("pdf;txt", &why));
    EXPECT_FALSE(upload_types_valid("abcdefghijklmnopq", &why));
    EXPECT_TRUE(upload_types_valid("abcdefghijklmnop", &why));
}

// A reply must match one of the known forms to the byte. "OK" with a blank or an LF after it, in
// small letters or behind a session number is an Error, so an odd reply does not pass for a clean
// file.
TEST(VirusScanReply, OnlyOkAndANamedFindAreReplies) {
    struct Case {
        std::string reply;
        ScanReply want;
        // Null stands for the name of a hundred x's, the longest one accepted here; with 101 the
        // reply is an Error. An empty name, or one with a blank or an escape byte, is an Error as
        // well.
        const char* name;
    } cases[] = {
        {"stream: OK", ScanReply::Clean, ""},
        {"stream: Tovanel.Test.Signature-1 FOUND", ScanReply::Found, "Tovanel.Test.Signature-1"},
        {"stream: " + std::string(100, 'x') + " FOUND", ScanReply::Found, nullptr},
        {"stream: " + std::string(101, 'x') + " FOUND", ScanReply::Error, ""},
        {"stream:  FOUND", ScanReply::Error, ""},
        {"stream: two words FOUND", ScanReply::Error, ""},
        {"stream: a\x1b[2J FOUND", ScanReply::Error, ""},
        {"stream: OK ", ScanReply::Error, ""},
        {"stream: ok", ScanReply::Error, ""},
        {"stream: OK\n", ScanReply::Error, ""},
        {"1: stream: OK", ScanReply::Error, ""},
        {"INSTREAM size limit exceeded. ERROR", ScanReply::TooLarge, ""},
        {"stream: Can't allocate memory ERROR", ScanReply::Error, ""},
        {"UNKNOWN COMMAND", ScanReply::Error, ""},
        {"", ScanReply::Error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // One byte more than the longest name, for the NUL that ends it.
        char name[kMostSignatureName + 1] = "";
        EXPECT_EQ(scan_reply_read(c.reply.data(), c.reply.size(), name), c.want);
        // The name is compared only after a find; for the other replies the table's empty name is
        // not checked.
        if (c.want == ScanReply::Found) {
            EXPECT_EQ(std::string(name), c.name ? std::string(c.name) : std::string(100, 'x'));
        }
    }
}

TEST(VirusScanReply, AScannerIsASocketPathOrTheNumericLoopback) {
    FailReason why;
    for (const char* good : {"/run/clamav/clamd.ctl", "127.0.0.1:3310", "127.0.0.1:1", "127.0.0.1:65535"})
        EXPECT_TRUE(scanner_address_valid(good, &why)) << good;
    for (const char* bad : {"", "clamd.ctl", "localhost:3310", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                            "127.0.0.1:65536", "127.0.0.1:3310 ", "127.0.0.2:3310", "[::1]:3310", "10.0.0.1:3310"})
        EXPECT_FALSE(scanner_address_valid(bad, &why)) << bad;
}

}  // namespace
