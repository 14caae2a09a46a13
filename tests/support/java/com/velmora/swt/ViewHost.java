// Shared by the JVM and stress suites and view_host.py: views in a JVM of their own.
package com.velmora.swt;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Views in a JVM of their own, so that a test can read what the library writes to the
 * process's standard streams, or kill the whole JVM.
 *
 * <pre>
 *   ViewHost serve CHANNEL [renderSleep=MS] [markers=DIR] [slow=KIND:MS:COUNT] [pause=MS]
 *                                             init, print "ready", wait for a line,
 *                                             print every callback, unInit, print "done";
 *                                             markers, slow and pause: see RecordingView
 *   ViewHost uninit-fresh                     unInit a view that has no record
 *   ViewHost init-twice CHANNEL               init two fresh views on one channel
 * </pre>
 * A Throwable that reaches a mode is printed as "thrown CLASS: MESSAGE".
 */
public final class ViewHost {
    private ViewHost() {
    }

    public static void main(String[] args) throws Exception {
        try {
            run(args);
        } catch (Throwable thrown) {
            System.out.println("thrown " + thrown.getClass().getName() + ": " + thrown.getMessage());
        }
        System.out.flush();
    }

    private static void run(String[] args) throws Exception {
        switch (args[0]) {
        case "serve":
            serve(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
            break;
        case "uninit-fresh":
            new Framecaster().unInit();
            break;
        case "init-twice":
            for (int i = 0; i < 2; i++) {
                try {
                    new Framecaster().init(Integer.parseInt(args[1]));
                    System.out.println("init returned");
                } catch (Throwable thrown) {
                    System.out.println("thrown " + thrown.getClass().getName());
                }
            }
            break;
        default:
            throw new IllegalArgumentException(args[0]);
        }
    }

    private static void serve(int channel, String[] options) throws Exception {
        RecordingView view = new RecordingView();
        for (String option : options) {
            if (option.startsWith("renderSleep=")) {
                view.renderSleepMs = Long.parseLong(option.substring("renderSleep=".length()));
            } else if (option.startsWith("markers=")) {
                view.markerDir = Path.of(option.substring("markers=".length()));
            } else if (option.startsWith("slow=")) {
                String[] fields = option.substring("slow=".length()).split(":");
                view.slowMs = Long.parseLong(fields[1]);
                view.slowCount = Integer.parseInt(fields[2]);
                view.slowKind = fields[0];
            } else if (option.startsWith("pause=")) {
                view.pauseMs = Long.parseLong(option.substring("pause=".length()));
            } else {
                throw new IllegalArgumentException(option);
            }
        }
        view.init(channel);
        System.out.println("ready");
        System.out.flush();
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        for (String event : view.events()) {
            System.out.println("event: " + event);
        }
        view.unInit();
        System.out.println("done");
    }
}
