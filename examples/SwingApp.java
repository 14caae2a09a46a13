import java.awt.EventQueue;
import java.io.IOException;

import javax.swing.JFrame;

import com.velmora.framecaster.swing.FramecasterPanel;

/**
 * The Swing view of docs/view.md, whole: a window whose FramecasterPanel listens on CHANNEL,
 * until the window is closed or standard input ends (Ctrl-D), then prints the frames it
 * received. Built and run from the source tree's top:
 *
 * <pre>
 * [doc:build:begin]
 * javac -cp build/java/framecaster-swing.jar:build/java/framecaster-channel.jar -d build/examples examples/SwingApp.java
 * java -Dframecaster.channel.library=build/src/libFramecasterChannel.so \
 *      -cp build/java/framecaster-swing.jar:build/java/framecaster-channel.jar:build/examples SwingApp 7
 * [doc:build:end]
 * </pre>
 */
public final class SwingApp {
    private SwingApp() {
    }

    public static void main(String[] args) throws Exception {
        int channel = Integer.parseInt(args[0]);
        JFrame frame = new JFrame("Framecaster, channel " + channel);
        FramecasterPanel[] shown = new FramecasterPanel[1];
        EventQueue.invokeAndWait(() -> {
            frame.setDefaultCloseOperation(JFrame.DISPOSE_ON_CLOSE);
            frame.setSize(660, 520);
            // [doc:panel:begin]
            FramecasterPanel panel = new FramecasterPanel();
            frame.add(panel);
            panel.init(channel);   // listen on the channel; removing the panel from its window calls unInit
            // [doc:panel:end]
            shown[0] = panel;
            frame.setVisible(true);
        });
        System.out.println("listening on channel " + channel);
        try {
            while (System.in.read() >= 0) {
                // only the end matters
            }
        } catch (IOException e) {
            // an unreadable input ends the window all the same
        }
        EventQueue.invokeAndWait(() -> {
            System.out.println("received " + shown[0].getFramesReceived() + " frames");
            frame.dispose();
        });
    }
}
