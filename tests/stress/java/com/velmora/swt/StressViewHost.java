package com.velmora.swt;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.Set;

/**
 * A checking view in a JVM of its own, for tests that kill the JVM.
 *
 * <pre>
 *   StressViewHost CHANNEL [KIND]   init, print "ready"; print "in KIND" when the first
 *                                   callback of a kind begins, and let callbacks of KIND
 *                                   block for a minute; unInit when a line arrives
 * </pre>
 */
public final class StressViewHost {
    private StressViewHost() {
    }

    public static void main(String[] args) throws Exception {
        String blocking = args.length > 1 ? args[1] : "";
        Set<String> seen = new HashSet<>();
        CheckingView view = new CheckingView(Integer.parseInt(args[0])) {
            @Override
            protected void during(String kind) {
                if (seen.add(kind)) {
                    System.out.println("in " + kind);
                    System.out.flush();
                }
                if (kind.equals(blocking)) {
                    try {
                        Thread.sleep(60000);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }
        };
        view.init();
        System.out.println("ready");
        System.out.flush();
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        view.unInit();
        System.out.println("done");
    }
}
