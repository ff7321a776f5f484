"""End to end: return signals and blobs against the test model's program over real sockets.

The program is started by the loader and controller stand-ins (with XELO_TESTMODEL_BLOBS set,
so that its start registers the test blob ids) and reached by the host stand-in. Code 50 sets
the console receive block's three signals and 51 returns them, 52 their count; a get of 65536
bytes comes back as one reply 54 of 65575 bytes reassembled from its pieces; a get of 65537
bytes is refused with feedback 7; a put past the blob buffer, or whose length runs past its
message, is refused with error feedback and nothing is stored; a put and a get of the echo id
round-trip; 55 and 56 give the ids.

    python3 test_e2e_signals_blobs.py PROGRAM WATCHDOG
"""
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import Target  # noqa: E402
import host_standin as hs  # noqa: E402

PROGRAM = WATCHDOG = None
IDS = ["echo", "blob65536", "blob65537", "noblob"]


class SignalsAndBlobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target(PROGRAM, WATCHDOG, env={"XELO_TESTMODEL_BLOBS": "1", "SNAPSHOT": "OFF"})
        cls.target.__enter__()
        cls.link = cls.target.link

    @classmethod
    def tearDownClass(cls):
        cls.target.__exit__(None, None, None)

    def frame(self, client, code, since, pred=None, timeout=15):
        m = self.link.wait_for(lambda m: m.client == client and m.code == code
                               and (pred is None or pred(m)), timeout=timeout, since=since)
        self.assertIsNotNone(m, f"no frame of client {client} code {code}")
        return m

    def blob_feedback(self, code, since):
        m = self.frame(hs.TARGET_CLIENT_BLOBS, code, since, lambda m: m.header.text_length > 0
                       or code == hs.BLOB_PUT)
        d = hs.decode(m)
        self.assertEqual(d["kind"], "blob_feedback", d)
        return d

    def test_1_signals_set_and_returned(self):
        mark = self.link.mark()
        self.link.set_signals([(0, 1.5), (1, -2.25), (2, 3.0)])
        self.link.request_signals(hs.SIG_VALUES)
        m = self.frame(hs.TARGET_CLIENT_SIGNALS, hs.SIG_VALUES, mark)
        d = hs.decode(m)
        self.assertEqual(d["values"], [1.5, -2.25, 3.0])
        self.assertEqual(d["node"], 1)
        self.assertEqual(hs.CLIENT_FRAME_HEADER_SIZE + len(m.data), 37 + 3 * 8)
        mark = self.link.mark()
        self.link.request_signals(hs.SIG_COUNT)
        m = self.frame(hs.TARGET_CLIENT_SIGNALS, hs.SIG_COUNT, mark)
        self.assertEqual(hs.decode(m)["count"], 3)
        self.assertEqual(hs.CLIENT_FRAME_HEADER_SIZE + len(m.data), 45)

    def test_2_get_of_65536_bytes_in_pieces(self):
        mark = self.link.mark()
        self.link.blob(hs.BLOB_GET, "blob65536")
        m = self.frame(hs.TARGET_CLIENT_BLOBS, hs.BLOB_GET, mark, lambda m: m.header.text_length == 0)
        self.assertEqual(hs.CLIENT_FRAME_HEADER_SIZE + len(m.data), 65575)
        self.assertEqual(m.pieces, 47)
        d = hs.decode(m)
        self.assertEqual(d["kind"], "blob")
        self.assertEqual(d["data"], bytes(i % 251 for i in range(65536)))
        self.assertEqual(d["request_value"], 1)
        self.assertEqual(d["node"], 1)

    def test_3_get_of_65537_bytes_refused(self):
        mark = self.link.mark()
        self.link.blob(hs.BLOB_GET, "blob65537")
        d = self.blob_feedback(hs.BLOB_GET, mark)
        self.assertEqual(d["value2"], 7)
        self.assertEqual(d["value1"], 1)
        self.assertEqual(d["text"], "Requested blob is too big (65537 bytes). Maximum size is 65536")

    def test_4_puts_past_the_buffer_or_the_message_refused(self):
        mark = self.link.mark()
        self.link.blob(hs.BLOB_PUT, "echo", b"\x07" * 65537)
        d = self.blob_feedback(hs.BLOB_PUT, mark)
        self.assertEqual(d["value2"], 7)
        self.assertIn("does not fit the blob buffer", d["text"])
        # A length field that promises more than the message holds.
        raw = bytearray(hs.encode_blob(hs.BLOB_PUT, "echo", b"abc"))
        struct.pack_into("<i", raw, 263, 1000)
        mark = self.link.mark()
        self.link.send_message(hs.HOST_CLIENT_BLOBS, bytes(raw))
        d = self.blob_feedback(hs.BLOB_PUT, mark)
        self.assertEqual(d["value2"], 22)
        # Nothing was stored: the echo id still has nothing to return.
        mark = self.link.mark()
        self.link.blob(hs.BLOB_GET, "echo")
        d = self.blob_feedback(hs.BLOB_GET, mark)
        self.assertEqual(d["value2"], 2)
        self.assertEqual(d["text"], "The registered callback function did not return any blob.")

    def test_5_put_and_get_round_trip(self):
        payload = bytes((i * 13) % 256 for i in range(5000))
        mark = self.link.mark()
        self.link.blob(hs.BLOB_PUT, "echo", payload)
        d = self.blob_feedback(hs.BLOB_PUT, mark)
        self.assertEqual((d["value2"], d["text"]), (0, ""))
        mark = self.link.mark()
        self.link.blob(hs.BLOB_GET, "echo")
        m = self.frame(hs.TARGET_CLIENT_BLOBS, hs.BLOB_GET, mark, lambda m: m.header.text_length == 0)
        self.assertEqual(hs.decode(m)["data"], payload)
        mark = self.link.mark()
        self.link.blob(hs.BLOB_GET, "nosuchid")
        d = self.blob_feedback(hs.BLOB_GET, mark)
        self.assertEqual((d["value2"], d["text"]), (2, "No function registered for this blob id."))

    def test_6_id_count_and_list(self):
        mark = self.link.mark()
        self.link.blob(hs.BLOB_ID_COUNT)
        m = self.frame(hs.TARGET_CLIENT_BLOBS, hs.BLOB_ID_COUNT, mark)
        self.assertEqual(hs.decode(m)["count"], len(IDS))
        self.assertEqual(hs.CLIENT_FRAME_HEADER_SIZE + len(m.data), 295)
        mark = self.link.mark()
        self.link.blob(hs.BLOB_ID_LIST)
        m = self.frame(hs.TARGET_CLIENT_BLOBS, hs.BLOB_ID_LIST, mark)
        self.assertEqual(hs.decode(m)["ids"], IDS)
        self.assertEqual(hs.CLIENT_FRAME_HEADER_SIZE + len(m.data), 39 + 256 * len(IDS))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_e2e_signals_blobs.py PROGRAM WATCHDOG")
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
