"""End to end: to be written."""
import sys
import unittest

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
