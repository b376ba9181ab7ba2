// Files shared in channels: the peer-to-peer source, the share payload (also
// the page's inline images) and the channel's file entry, with the words and
// nested signature records they carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/channels.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

TEST(P2pFileSourceRecord, ThreeTextsAndAnOptionalDevice) {
  const std::string no_token = R"({"box_id":"b","node_id":"n"})";
  const std::string null_node = R"({"box_id":"b","token":"k","node_id":null})";
  const std::string twice = R"({"box_id":"b","box_id":"c","token":"k","node_id":"n"})";
  const std::string two = R"(["b","k"])";
  const std::string five = R"(["b","k","n","d","x"])";
  expect_roads<P2pFileSource>({
      {R"({"box_id":"b","token":"k","node_id":"n"})",
       R"(ok {"box_id":"b","token":"k","node_id":"n"})"},
      {R"({"device_aid":null,"url":"u","node_id":"n","token":"k","box_id":"b"})",
       R"(ok {"box_id":"b","token":"k","node_id":"n"})"},
      {R"({"box_id":"b","token":"k","node_id":"n","device_aid":"ED"})",
       R"(ok {"box_id":"b","token":"k","node_id":"n","device_aid":"ED"})"},
      {no_token, "missing field `token`" + at_end(no_token)},
      {null_node, "invalid type: null, expected a string" + at_end_of(null_node, "null")},
      {twice, "duplicate field `box_id`" + at_end_of(twice, R"("b","box_id")"),
       R"(ok {"box_id":"c","token":"k","node_id":"n"})"},
      {R"(["b","k","n"])", R"(ok {"box_id":"b","token":"k","node_id":"n"})"},
      {R"(["b","k","n",null])", R"(ok {"box_id":"b","token":"k","node_id":"n"})"},
      {two, "invalid length 2, expected struct P2pFileSource with 4 elements" + at_end(two)},
      {five, "trailing characters" + at_end_of(five, R"("d",")"),
       "invalid length 5, expected fewer elements in array"},
      {R"("b")", "invalid type: string \"b\", expected struct P2pFileSource at line 1 column 3"},
  });
}

// The seven required members, and the same written back.
const std::string kPayload =
    R"({"content_hash":"h","filename":"a.pdf","file_type":"application/pdf","file_size":12,)"
    R"("manifest_said":"EM","file_key":"k","home_url":"https://h.example"})";
const std::string kFullPayload =
    R"({"content_hash":"h","filename":"a.pdf","file_type":"application/pdf",)"
    R"("file_size":18446744073709551615,"manifest_said":"EM","file_key":"k",)"
    R"("home_url":"https://h.example","expires_at":"t","note":"n","thumbnail":"data:x",)"
    R"("p2p":{"box_id":"b","token":"k2","node_id":"nd"},"reply_to_sn":0,"reply_to_id":"m1",)"
    R"("reply_to_sender":"EA","signature":{"acdc":"A","sig":"S","mode":"embedded",)"
    R"("signer_aid":"EA","said":"ES"},"voicemail":{"call_id":"c","duration_ms":900,"video":true}})";

TEST(FileSharePayloadRecord, RequiredSevenAndOptionalNine) {
  const std::string note_and_reply = with(kPayload, "}", R"(,"reply_to_sn":0,"note":"see"})");
  const std::string capital_size = with(kPayload, R"("file_size")", R"("File_size")");
  const std::string twice =
      with(kPayload, R"("filename":"a.pdf")", R"("filename":"a.pdf","filename":"a.pdf")");
  const std::string bad_p2p = with(kPayload, "}", R"(,"p2p":{"box_id":"b","token":"k"}})");
  const std::string eight = R"(["h","a.pdf","t",1,"EM","k","u",null])";
  const std::string nine = R"(["h","a.pdf","t",1,"EM","k","u",null,null])";
  std::string seventeen = nine.substr(0, nine.size() - 1);
  for (int i = 9; i < 17; ++i) seventeen += i == 16 ? R"(,"x")" : ",null";
  seventeen += "]";
  expect_roads<FileSharePayload>({
      {kPayload, "ok " + kPayload},
      {kFullPayload, "ok " + kFullPayload},
      {with(kPayload, "}", R"(,"note":null,"p2p":null,"more":{"a":[1,{}]}})"), "ok " + kPayload},
      {note_and_reply, "ok " + with(kPayload, "}", R"(,"note":"see","reply_to_sn":0})")},
      {with(kPayload, R"("content_hash":"h")", R"("content_hash":"")"),
       "ok " + with(kPayload, R"("content_hash":"h")", R"("content_hash":"")")},
      {with(kPayload, "12", "0"), "ok " + with(kPayload, "12", "0")},
      {capital_size, "missing field `file_size`" + at_end(capital_size)},
      {twice, "duplicate field `filename`" + at_end_of(twice, R"("a.pdf","filename")"),
       "ok " + kPayload},
      {with(kPayload, "12", "-1"),
       "invalid value: integer `-1`, expected u64" + at_end_of(with(kPayload, "12", "-1"), "-1")},
      {with(kPayload, "12", "1.5"), "invalid type: floating point `1.5`, expected u64" +
                                        at_end_of(with(kPayload, "12", "1.5"), "1.5")},
      {bad_p2p, "missing field `node_id`" + at_end_of(bad_p2p, R"("k"})")},
      {nine, R"(ok {"content_hash":"h","filename":"a.pdf","file_type":"t","file_size":1,)"
             R"("manifest_said":"EM","file_key":"k","home_url":"u"})"},
      {eight,
       "invalid length 8, expected struct FileSharePayload with 16 elements" + at_end(eight)},
      {seventeen, "trailing characters" + at_end_of(seventeen, R"(null,")"),
       "invalid length 17, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FileSharePayload at line 1 column 4"},
  });
  // The page's inline images are a list of payloads.
  expect_roads<std::vector<FileSharePayload>>({
      {"[" + kPayload + "," + kFullPayload + "]", "ok [" + kPayload + "," + kFullPayload + "]"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

const std::string kEntry = R"({"id":"f1","channel_said":"EC","message_id":"m1","sender_aid":"EA",)"
                           R"("payload":)" +
                           kPayload + R"(,"shared_at":"t0","download_status":"downloaded"})";
const std::string kVerification = R"({"status":"verified","signatures":[],"detail":"ok"})";

TEST(ChannelFileEntryRecord, SevenRequiredThreeLeftOutWhenAbsent) {
  const std::string full =
      with_more(kEntry, R"(,"local_path":"/f/a.pdf","existing_local_path":"/g/a.pdf",)"
                        R"("verification":)" +
                            kVerification);
  const std::string no_id_payload = R"({"channel_said":"EC","message_id":"m1","sender_aid":"EA",)"
                                    R"("shared_at":"t0","download_status":"downloaded"})";
  const std::string null_twice = with_more(kEntry, R"(,"local_path":null,"local_path":"/f")");
  const std::string camel = with(kEntry, R"("download_status")", R"("downloadStatus")");
  const std::string number_time = with(kEntry, R"("t0")", "0");
  const std::string bad_status = with(kEntry, R"("downloaded")", R"("Downloaded")");
  const std::string eight = R"(["f1","EC","m1","EA",)" + kPayload + R"(,"t0","available",null])";
  const std::string nine =
      R"(["f1","EC","m1","EA",)" + kPayload + R"(,"t0","available",null,"/g"])";
  const std::string eleven =
      R"(["f1","EC","m1","EA",)" + kPayload + R"(,"t0","available",null,null,null,"x"])";
  expect_roads<ChannelFileEntry>({
      {kEntry, "ok " + kEntry},
      {full, "ok " + full},
      {with_more(kEntry, R"(,"local_path":null,"verification":null,"Local_path":"/x")"),
       "ok " + kEntry},
      {with(kEntry, R"("downloaded")", R"({"waiting_for_sender":null})"),
       "ok " + with(kEntry, R"("downloaded")", R"("waiting_for_sender")")},
      {no_id_payload, "missing field `id`" + at_end(no_id_payload)},
      {null_twice, "duplicate field `local_path`" + at_end_of(null_twice, R"(null,"local_path")"),
       "ok " + with_more(kEntry, R"(,"local_path":"/f")")},
      {camel, "missing field `download_status`" + at_end(camel)},
      {number_time,
       "invalid type: integer `0`, expected a string" + at_end_of(number_time, R"("shared_at":0)")},
      {bad_status,
       "unknown variant `Downloaded`, expected one of `available`, `downloading`, `downloaded`, "
       "`expired`, `failed`, `already_local`, `waiting_for_sender`" +
           at_end_of(bad_status, R"("Downloaded")")},
      {nine, "ok " + with_more(with(kEntry, R"("downloaded")", R"("available")"),
                               R"(,"existing_local_path":"/g")")},
      {eight,
       "invalid length 8, expected struct ChannelFileEntry with 10 elements" + at_end(eight)},
      {eleven, "trailing characters" + at_end_of(eleven, R"(null,")"),
       "invalid length 11, expected fewer elements in array"},
      {R"("f1")",
       "invalid type: string \"f1\", expected struct ChannelFileEntry at line 1 column 4"},
  });
  const std::string no_sender = with(kEntry, R"("sender_aid":"EA",)", "");
  const std::string list = "[" + kEntry + "," + kEntry + "," + no_sender + "]";
  expect_roads<std::vector<ChannelFileEntry>>({
      {"[]", "ok []"},
      {list, "missing field `sender_aid`" + at_end(list.substr(0, list.size() - 1))},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
