// Shared by the Swing and JavaFX view tests: frames of known pixels and what a view must show of them.
package com.velmora.framecaster.testing;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntBinaryOperator;

/** Test frames, and checks of a view's device area on the screen against them. */
public final class Pictures {
    /** The eight bars' colours, left to right, 0xRRGGBB. */
    private static final int[] BARS = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    /** The views' background, shown in the margins. */
    public static final int BACKGROUND = 0x000000;
    /** Columns one pixel wide, white and black in turn. */
    public static final IntBinaryOperator STRIPES = (x, y) -> x % 2 == 0 ? 0xffffff : 0x000000;
    /** One white column in four: its 4 × 4 mean is a quarter grey, and sampling two of the four misses it. */
    public static final IntBinaryOperator SPARSE = (x, y) -> x % 4 == 0 ? 0xffffff : 0x000000;

    private Pictures() {
    }

    /** Eight bars of the colours above across a frame {@code width} wide. */
    public static IntBinaryOperator bars(int width) {
        return (x, y) -> BARS[(int) ((long) x * 8 / width)];
    }

    /** A pattern by its name in the tests' tables: stripes, sparse, or bars for a frame {@code width} wide. */
    public static IntBinaryOperator named(String name, int width) {
        switch (name) {
        case "stripes":
            return STRIPES;
        case "sparse":
            return SPARSE;
        case "bars":
            return bars(width);
        default:
            throw new IllegalArgumentException(name);
        }
    }

    /** Where a view puts a frame in its device area: fitted, aspect kept, centred. */
    public static int[] fit(int frameWidth, int frameHeight, int areaWidth, int areaHeight) {
        double scale = Math.min((double) areaWidth / frameWidth, (double) areaHeight / frameHeight);
        int width = Math.max(1, (int) Math.round(frameWidth * scale));
        int height = Math.max(1, (int) Math.round(frameHeight * scale));
        return new int[] {(areaWidth - width) / 2, (areaHeight - height) / 2, width, height};
    }

    /**
     * What is wrong with the screen where a view's device area begins at {@code left, top}
     * and is {@code areaWidth × areaHeight}, showing a frame of {@code frameWidth × frameHeight}
     * made by {@code pattern}; null when nothing is. {@code expected} names what the pixels
     * must be: "exact" (each one the frame's pixel, as at 1:1), "level L" (all within 24 of
     * grey level L, an average), "whole" (each black or white: the nearest pixel),
     * "contrast" (neighbours along each row sampled differ by 96 or more somewhere: one
     * pass of bilinear scaling from the frame, not a blur of a picture shrunk further),
     * "bars" (the bars' centres and the margins' background).
     */
    public static String check(ViewTesting.Screen screen, int left, int top, int areaWidth, int areaHeight,
            int frameWidth, int frameHeight, IntBinaryOperator pattern, String expected) {
        int[] fit = fit(frameWidth, frameHeight, areaWidth, areaHeight);
        double scale = (double) fit[2] / frameWidth;
        List<String> wrong = new ArrayList<>();
        if (expected.equals("exact")) {
            for (int y = 3; y < fit[3]; y += 29) {
                for (int x = 0; x < fit[2]; x++) {
                    expect(screen, left + fit[0] + x, top + fit[1] + y, pattern.applyAsInt(x, y), 3, wrong);
                }
            }
        } else if (expected.startsWith("level ")) {
            int level = Integer.parseInt(expected.substring(6));
            for (int y = 4; y < fit[3] - 4; y += 23) {
                for (int x = 4; x < fit[2] - 4; x += 7) {
                    expect(screen, left + fit[0] + x, top + fit[1] + y, level * 0x010101, 24, wrong);
                }
            }
        } else if (expected.equals("whole")) {
            for (int y = 4; y < fit[3] - 4; y += 23) {
                for (int x = 4; x < fit[2] - 4; x += 7) {
                    int shown = screen.rgb(left + fit[0] + x, top + fit[1] + y);
                    if (!ViewTesting.near(0, shown, 8) && !ViewTesting.near(0xffffff, shown, 8)) {
                        wrong.add(x + "," + y + " shows " + ViewTesting.hex(shown) + ", neither black nor white");
                    }
                }
            }
        } else if (expected.equals("contrast")) {
            for (int y = 4; y < fit[3] - 4; y += 23) {
                int most = 0;
                for (int x = 1; x < fit[2]; x++) {
                    int a = screen.rgb(left + fit[0] + x - 1, top + fit[1] + y) & 0xff;
                    int b = screen.rgb(left + fit[0] + x, top + fit[1] + y) & 0xff;
                    most = Math.max(most, Math.abs(a - b));
                }
                if (most < 96) {
                    wrong.add("row " + y + ": neighbours differ by " + most + " at most");
                }
            }
        } else if (expected.equals("bars")) {
            for (int bar = 0; bar < 8; bar++) {
                int x = (2 * bar + 1) * frameWidth / 16;
                int y = frameHeight / 2;
                expect(screen, left + fit[0] + (int) ((x + 0.5) * scale), top + fit[1] + (int) ((y + 0.5) * scale),
                        pattern.applyAsInt(x, y), 3, wrong);
            }
            if (fit[1] > 0) {
                expect(screen, left + areaWidth / 2, top + fit[1] / 2, BACKGROUND, 0, wrong);
                expect(screen, left + areaWidth / 2, top + areaHeight - 1 - fit[1] / 2, BACKGROUND, 0, wrong);
            }
        } else {
            throw new IllegalArgumentException(expected);
        }
        return wrong.isEmpty() ? null : wrong.size() + " pixels wrong, first " + wrong.subList(0, Math.min(5, wrong.size()));
    }

    private static void expect(ViewTesting.Screen screen, int x, int y, int rgb, int tolerance, List<String> wrong) {
        int shown = screen.rgb(x, y);
        if (!ViewTesting.near(rgb, shown, tolerance)) {
            wrong.add("screen " + x + "," + y + " shows " + ViewTesting.hex(shown) + " for " + ViewTesting.hex(rgb));
        }
    }
}
