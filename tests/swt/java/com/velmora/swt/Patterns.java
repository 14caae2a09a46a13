package com.velmora.swt;

import org.eclipse.swt.graphics.RGB;

/** framecast's test patterns, recomputed from their definition in producer/patterns.cpp. */
final class Patterns {
    /** The eight bars' colours, left to right, as B, G, R. */
    private static final int[][] BARS_BGR = {
        {255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
        {255, 0, 255}, {0, 0, 255}, {255, 0, 0}, {0, 0, 0},
    };
    static final RGB MOVING_BACKGROUND = new RGB(32, 32, 64);
    static final RGB MOVING_BAR = new RGB(255, 255, 255);

    private Patterns() {
    }

    static RGB pixel(String pattern, int width, int height, int x, int y) {
        switch (pattern) {
        case "bars": {
            int[] bgr = BARS_BGR[(int) ((long) x * 8 / width)];
            return new RGB(bgr[2], bgr[1], bgr[0]);
        }
        case "gradient":
            return new RGB(128, ramp(y, height), ramp(x, width));
        default:
            throw new IllegalArgumentException(pattern);
        }
    }

    private static int ramp(int position, int length) {
        return length > 1 ? (int) ((long) position * 255 / (length - 1)) : 0;
    }

    /** The left edge of the moving pattern's bar in frame {@code index}. */
    static int movingBarLeft(int width, int index) {
        return (int) ((long) index * Math.max(width / 64, 1) % width);
    }

    static int movingBarWidth(int width) {
        return Math.max(width / 16, 1);
    }
}
