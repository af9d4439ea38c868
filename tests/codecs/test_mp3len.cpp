#include <gtest/gtest.h>

#include "codecs/mp3len.h"
