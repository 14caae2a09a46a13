package com.velmora.framecaster.view;

/**
 * The pixel formats a frame may come in, named by its bytes per pixel, rows packed: 1 gray,
 * 2 gray 16-bit little-endian, 3 B G R, 4 B G R x. The worker converts each frame to the
 * {@code 0xffRRGGBB} pixels of the view's picture as it copies it, a chunk at a time. The
 * SWT widget's jar carries this class too, as it does not depend on the channel's.
 */
public final class FrameFormat {
    /** Pixels converted at a time: source and picture chunks stay in the processor's cache. */
    public static final int CHUNK_PIXELS = 16384;

    /** The top 8 bits of each 16-bit value, the picture's default. */
    public static final byte[] TOP_BITS = topBits();

    private FrameFormat() {
    }

    /** Whether frames of {@code bytesPerPixel} are shown: 1 gray, 2 gray 16-bit, 3 BGR, 4 BGRx. */
    public static boolean known(int bytesPerPixel) {
        return bytesPerPixel >= 1 && bytesPerPixel <= 4;
    }

    /** The one line a view prints for frames it does not show. */
    public static String unknown(String view, int bytesPerPixel) {
        return view + ": frames of " + bytesPerPixel
                + " bytes a pixel are not shown (1 gray, 2 gray 16-bit, 3 BGR, 4 BGRx)";
    }

    private static byte[] topBits() {
        byte[] table = new byte[65536];
        for (int value = 0; value < table.length; value++) {
            table[value] = (byte) (value >> 8);
        }
        return table;
    }

    /**
     * The shade of each 16-bit value for a window: {@code low} and below black, {@code high}
     * and above white, linear between, rounded. Throws IllegalArgumentException unless
     * {@code 0 <= low < high <= 65535}.
     */
    public static byte[] window(int low, int high) {
        if (low < 0 || high > 65535 || low >= high) {
            throw new IllegalArgumentException(
                    "a gray window needs 0 <= low < high <= 65535, not " + low + ", " + high);
        }
        byte[] table = new byte[65536];
        long span = high - low;
        for (int value = 0; value < table.length; value++) {
            int clamped = Math.min(Math.max(value, low), high);
            table[value] = (byte) (((clamped - low) * 510L + span) / (2 * span));
        }
        return table;
    }

    /**
     * Converts {@code count} pixels of {@code bytesPerPixel} bytes from {@code from} into
     * {@code to} at {@code at}, each as {@code 0xffRRGGBB} (B, G, R, x bytes little-endian);
     * 16-bit gray takes its shade from {@code shades}.
     */
    public static void convert(byte[] from, int bytesPerPixel, byte[] shades, int[] to, int at, int count) {
        switch (bytesPerPixel) {
            case 1 -> {
                for (int i = 0; i < count; i++) {
                    to[at + i] = 0xff000000 | (from[i] & 0xff) * 0x010101;
                }
            }
            case 2 -> {
                for (int i = 0, s = 0; i < count; i++, s += 2) {
                    int value = from[s] & 0xff | (from[s + 1] & 0xff) << 8;
                    to[at + i] = 0xff000000 | (shades[value] & 0xff) * 0x010101;
                }
            }
            case 3 -> {
                for (int i = 0, s = 0; i < count; i++, s += 3) {
                    to[at + i] = 0xff000000 | (from[s + 2] & 0xff) << 16 | (from[s + 1] & 0xff) << 8 | from[s] & 0xff;
                }
            }
            default -> {
                for (int i = 0, s = 0; i < count; i++, s += 4) {
                    to[at + i] = 0xff000000 | (from[s + 2] & 0xff) << 16 | (from[s + 1] & 0xff) << 8 | from[s] & 0xff;
                }
            }
        }
    }
}
