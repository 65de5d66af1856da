// Writes the fuzzer's seed inputs into the directory named by argv[1]: valid
// payloads of the packing library and the near misses around each check, in
// both input modes of the harness (harness.h). Built and run at build time,
// so the seeds always follow the packer's format.
#include <stdio.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "packer/pack.h"
#include "support/support.h"

namespace {

using namespace quobix::packer;
using quobix::test::compress_frame;
using quobix::test::FrameOptions;

// Stands in for the launcher's program image: only the trailer locates the payload.
const std::string PROGRAM_IMAGE = std::string("\x7f" "ELF", 4) + std::string(60, '\x01');
const std::string MAIN = file_record("main", 0x01, "#!/bin/sh\nexit 0\n");

struct Stream {
  std::string name;
  std::string content;  // uncompressed entry stream
};

std::vector<Stream> streams() {
  std::string pattern;
  for (int i = 0; i < 32769; ++i) pattern += static_cast<char>('a' + i % 23);
  return {
      // main program, nested files, a link inside the tree, an empty file
      {"tree", MAIN + file_record("lib/data.txt", 0x00, "data\n") +
                   file_record("lib/sub/deep.bin", 0x00, std::string("\0\1\2\3\xff", 5)) +
                   link_record("lib/link", "data.txt") + file_record("share/empty", 0x01, "") +
                   end_record()},
      // nothing but the end record: no main program
      {"end-only", end_record()},
      // a link to the sentinel next to the sandbox, then a name through it
      {"link-out", MAIN + link_record("out", "../../../sentinel") +
                       file_record("out/canary", 0x00, "overwritten\n") + end_record()},
      // a link into the tree, then a directory through it
      {"link-in", MAIN + file_record("real/file", 0x00, "x") + link_record("alias", "real") +
                      file_record("alias/other", 0x00, "y") + end_record()},
      // a file record replacing a link to the canary
      {"link-replaced", MAIN + link_record("l", "../../../sentinel/canary") +
                            file_record("l", 0x00, "replaced\n") + end_record()},
      // a link record replacing a file, and a dangling link
      {"file-replaced", MAIN + file_record("f", 0x00, "file\n") + link_record("f", "nowhere") +
                            link_record("dangling", "/nonexistent/target") + end_record()},
      // names that would leave the target directory
      {"dot-dot", MAIN + file_record("../escape", 0x00, "x") + end_record()},
      {"dot-dot-inner", MAIN + file_record("a/../../escape", 0x00, "x") + end_record()},
      {"absolute", MAIN + file_record("/tmp/quobix-fuzz-absolute", 0x00, "x") + end_record()},
      // names that stay inside but are odd
      {"odd-names", MAIN + file_record("a//b", 0x00, "1") + file_record("./c", 0x00, "2") +
                        file_record("...", 0x00, "3") + file_record("..d", 0x00, "4") +
                        file_record("dir/", 0x00, "5") + end_record()},
      {"dot", MAIN + file_record(".", 0x00, "x") + end_record()},
      // a file where a later entry needs a directory, and the other way round
      {"file-as-directory", MAIN + file_record("x", 0x00, "1") + file_record("x/y", 0x00, "2") + end_record()},
      {"directory-as-file", MAIN + file_record("x/y", 0x00, "1") + file_record("x", 0x00, "2") + end_record()},
      // flags: 0x03 link, 0x81 executable file, 0xFC plain file
      {"flags", MAIN + link_record("l3", "main", 0x03) + file_record("f81", 0x81, "e") +
                    file_record("ffc", 0xFC, "p") + end_record()},
      // the first entry is a link
      {"first-link", link_record("main", "elsewhere") + file_record("elsewhere", 0x01, "x") + end_record()},
      // 32769 bytes: two copy chunks
      {"two-chunks", MAIN + file_record("big", 0x00, pattern) + end_record()},
      // bytes after the end record are never read
      {"trailing", MAIN + end_record() + std::string(100, '\xAA')},
      // no end record
      {"no-end", MAIN},
      // a size field larger than the data behind it
      {"short-data", std::string("main\0\x01", 6) + le64(1000) + "abc" + end_record()},
      // a name of 1023 bytes (fits), and one of 1024 (aborts)
      {"name-1023", MAIN + file_record(std::string(1023, 'n'), 0x00, "x") + end_record()},
      {"name-1024", MAIN + std::string(1024, 'n') + end_record()},
      // a link target of 1024 bytes (aborts)
      {"target-1024", MAIN + std::string("l\0\x02", 3) + std::string(1024, 't') + end_record()},
      // deep nesting: many directories made on the way
      {"deep", MAIN + file_record("a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/file", 0x00, "deep") + end_record()},
      // the same name twice: the later one wins
      {"duplicate", MAIN + file_record("same", 0x00, "first") + file_record("same", 0x01, "second") +
                        end_record()},
  };
}

void write(const std::string& directory, const std::string& name, uint8_t mode, const std::string& bytes) {
  std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(mode));
  out << bytes;
  if (!out) {
    fprintf(stderr, "make_seeds: cannot write %s/%s\n", directory.c_str(), name.c_str());
    exit(1);
  }
}

std::string with_trailer(const std::string& body, uint64_t value) { return body + le64(value); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIRECTORY\n");
    return 1;
  }
  const std::string directory = argv[1];
  constexpr uint8_t IMAGE = 0x00;
  constexpr uint8_t STREAM = quobix::fuzz::STREAM_INPUT;

  FrameOptions small;
  small.level = 3;
  for (const Stream& stream : streams()) {
    write(directory, "image-" + stream.name, IMAGE, packed_image(PROGRAM_IMAGE, compress_frame(stream.content, small)));
    if (stream.content.size() < 4096) write(directory, "stream-" + stream.name, STREAM, stream.content);
  }

  const std::string tree = streams()[0].content;
  const std::string frame = compress_frame(tree, small);
  // Frame variants: no checksum, no content size (windowed), the largest
  // window accepted, one over it, a dictionary ID, a cut-off frame.
  FrameOptions plain = small;
  plain.checksum = false;
  plain.content_size = false;
  write(directory, "frame-windowed", IMAGE, packed_image(PROGRAM_IMAGE, compress_frame(tree, plain)));
  FrameOptions largest = plain;
  largest.window_log = 27;
  write(directory, "frame-window-27", IMAGE, packed_image(PROGRAM_IMAGE, compress_frame(tree, largest)));
  FrameOptions too_large = plain;
  too_large.window_log = 28;
  write(directory, "frame-window-28", IMAGE, packed_image(PROGRAM_IMAGE, compress_frame(tree, too_large)));
  FrameOptions dictionary = small;
  dictionary.dictionary_id = 7;
  write(directory, "frame-dictionary", IMAGE, packed_image(PROGRAM_IMAGE, compress_frame(tree, dictionary)));
  write(directory, "frame-cut", IMAGE, packed_image(PROGRAM_IMAGE, frame.substr(0, frame.size() / 2)));
  write(directory, "frame-garbage", IMAGE, packed_image(PROGRAM_IMAGE, "not a zstd frame at all"));

  // Trailer and magic: values 0, 2, 3 (magic alone), file size - 8, one
  // more than that, the largest value; a wrong magic; files shorter than a trailer.
  const std::string magic = "QZV";
  write(directory, "trailer-0", IMAGE, with_trailer(PROGRAM_IMAGE, 0));
  write(directory, "trailer-2", IMAGE, with_trailer(PROGRAM_IMAGE + "QZ", 2));
  write(directory, "trailer-3", IMAGE, with_trailer(PROGRAM_IMAGE + magic, 3));
  write(directory, "trailer-whole-file", IMAGE, with_trailer(magic + frame, 3 + frame.size()));
  write(directory, "trailer-past-start", IMAGE, with_trailer(magic + frame, 4 + frame.size()));
  write(directory, "trailer-max", IMAGE, with_trailer(PROGRAM_IMAGE + magic + frame, UINT64_MAX));
  write(directory, "magic-wrong", IMAGE, PROGRAM_IMAGE + "QZW" + frame + le64(3 + frame.size()));
  write(directory, "short-7", IMAGE, std::string(7, 'Q'));
  write(directory, "empty", IMAGE, "");
  return 0;
}
