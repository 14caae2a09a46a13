package com.velmora.swt;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * Views in a JVM of their own, so that a test can read what the library writes to the
 * process's standard streams, or kill the whole JVM.
 *
 * <pre>
 *   ViewHost serve CHANNEL [renderSleep=MS]   init, print "ready", wait for a line,
 *                                             print every callback, unInit, print "done"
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
            serve(Integer.parseInt(args[1]), args.length > 2 ? args[2] : "");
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

    private static void serve(int channel, String option) throws Exception {
        RecordingView view = new RecordingView();
        if (option.startsWith("renderSleep=")) {
            view.renderSleepMs = Long.parseLong(option.substring("renderSleep=".length()));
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
