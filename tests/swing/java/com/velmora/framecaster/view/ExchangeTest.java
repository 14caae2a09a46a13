package com.velmora.framecaster.view;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The views' frame exchange without a channel: which frame the UI thread gets, and its halvings. */
class ExchangeTest {
    private static ByteBuffer frame(int... pixels) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(pixels.length * 4).order(ByteOrder.LITTLE_ENDIAN);
        buffer.asIntBuffer().put(pixels);
        return buffer;
    }

    /** Frames published before the UI thread takes one are dropped: it gets the newest, whole. */
    @Test
    void theUiThreadTakesTheNewestFrame() {
        ByteBuffer buffer = frame(0, 0, 0, 0);
        FrameExchange exchange = new FrameExchange(2, 2, buffer, false);
        assertNull(exchange.take(0));
        for (int number = 1; number <= 3; number++) {
            buffer.asIntBuffer().put(new int[] {number, number, number, number});
            exchange.publish(number);
        }
        FrameExchange.Picture picture = exchange.take(0);
        assertEquals(3, picture.number);
        assertArrayEquals(new int[] {3, 3, 3, 3}, picture.level(0).pixels);
        // Nothing new: the same frame again, as a repaint of the last frame shown needs.
        assertEquals(3, exchange.take(0).number);
        buffer.asIntBuffer().put(new int[] {4, 4, 4, 4});
        exchange.publish(4);
        assertArrayEquals(new int[] {4, 4, 4, 4}, exchange.take(0).level(0).pixels);
    }

    /**
     * Halvings asked for after a frame was copied (a smaller window) are made from that frame,
     * and each frame copied after the request comes with them.
     */
    @Test
    void halvingsFollowTheNewestFrame() {
        ByteBuffer buffer = frame(new int[16]);
        FrameExchange exchange = new FrameExchange(4, 4, buffer, false);
        buffer.asIntBuffer().put(new int[] {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8});
        exchange.publish(1);
        assertArrayEquals(new int[] {8}, exchange.take(2).level(2).pixels);
        buffer.asIntBuffer().put(new int[] {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4});
        exchange.publish(2);
        FrameExchange.Picture picture = exchange.take(2);
        assertEquals(2, picture.number);
        assertArrayEquals(new int[] {4, 4, 4, 4}, picture.level(1).pixels);
        assertArrayEquals(new int[] {4}, picture.level(2).pixels);
    }

    /** Each halved pixel is the rounded mean of its 2 × 2 block, channel by channel, opaque when asked. */
    @ParameterizedTest(name = "{0} {1} {2} {3} opaque {4}")
    @CsvSource({
        "0x00ff00ff, 0x00ff00ff, 0x00ff00ff, 0x00ff00ff, false, 0x00ff00ff",
        "0x0000ff00, 0x0000ff00, 0x0000ff00, 0x0000fe00, false, 0x0000ff00",
        "0x00010203, 0x00000000, 0x00000000, 0x00000000, false, 0x00000101",
        "0x00020406, 0x00000000, 0x00000000, 0x00000000, false, 0x00010102",
        "0x00ffffff, 0x00000000, 0x00ffffff, 0x00000000, true,  0xff808080",
        "0x00102030, 0x00102030, 0x00102030, 0x00102030, true,  0xff102030",
    })
    void halvingAveragesEachBlock(String a, String b, String c, String d, boolean opaque, String mean) {
        FrameExchange exchange = new FrameExchange(2, 2, frame(parse(a), parse(b), parse(c), parse(d)), opaque);
        exchange.publish(1);
        FrameExchange.Picture picture = exchange.take(1);
        assertEquals(parse(mean), picture.level(1).pixels[0]);
        if (opaque) {
            assertEquals(0xff000000, picture.level(0).pixels[0] & 0xff000000, "the frame itself is opaque too");
        }
    }

    /** Halvings until a half or more is left to scale; odd sizes lose their last row or column. */
    @ParameterizedTest(name = "{0}x{1} shown {2}x{3}")
    @CsvSource({
        "640, 480, 640, 480, 0",
        "640, 480, 320, 240, 0",
        "640, 480, 319, 239, 1",
        "640, 480, 160, 120, 1",
        "3840, 2160, 1280, 720, 1",
        "3840, 2160, 100, 56, 5",
        "1, 1, 1, 1, 0",
    })
    void halvingsLeaveAHalfOrMore(int width, int height, int shownWidth, int shownHeight, int halvings) {
        assertEquals(halvings, FrameExchange.halvings(width, height, shownWidth, shownHeight));
    }

    private static int parse(String hex) {
        return (int) Long.parseLong(hex.substring(2), 16);
    }

    /**
     * A 2 × 2 frame of each format, and its halving: converted to {@code 0xffRRGGBB} as it is
     * copied, 16-bit gray by its top byte or through a window (1000..3000 here), and halved
     * from what it was converted to.
     */
    @ParameterizedTest(name = "{0} bytes a pixel, window {1}: {2}")
    @CsvSource({
        "1, false, '10 20 30 41',                          0xff101010 0xff202020 0xff303030 0xff414141, 0xff282828",
        "2, false, 'ff 00 00 01 ff 7f 00 ff',              0xff000000 0xff010101 0xff7f7f7f 0xffffffff, 0xff606060",
        "2, true,  'e8 03 d0 07 b8 0b 00 ff',              0xff000000 0xff808080 0xffffffff 0xffffffff, 0xffa0a0a0",
        "3, false, '01 02 03 04 05 06 07 08 09 0a 0b 0c',  0xff030201 0xff060504 0xff090807 0xff0c0b0a, 0xff080706",
    })
    void eachFormatIsConvertedAsItIsCopied(int bytesPerPixel, boolean window, String bytes, String pixels,
            String halved) {
        String[] hex = bytes.trim().split(" +");
        ByteBuffer buffer = ByteBuffer.allocateDirect(hex.length);
        for (String b : hex) {
            buffer.put((byte) Integer.parseInt(b, 16));
        }
        FrameExchange exchange = new FrameExchange(2, 2, bytesPerPixel, buffer, true);
        exchange.publish(1, window ? FrameFormat.window(1000, 3000) : FrameFormat.TOP_BITS);
        FrameExchange.Picture picture = exchange.take(1);
        String[] want = pixels.trim().split(" +");
        for (int i = 0; i < 4; i++) {
            assertEquals(Integer.toHexString(parse(want[i])), Integer.toHexString(picture.level(0).pixels[i]),
                    "pixel " + i);
        }
        assertEquals(Integer.toHexString(parse(halved)), Integer.toHexString(picture.level(1).pixels[0]));
    }
}
