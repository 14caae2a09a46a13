import java.io.IOException;

import com.velmora.swt.Framecaster;
import com.velmora.swt.StreamListener;
import org.eclipse.swt.SWT;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

/**
 * The view of README.md and docs/view.md, whole: a window whose Framecaster widget listens
 * on CHANNEL and shows what a producer streams, until the window is closed or standard
 * input ends (Ctrl-D). Built and run from the source tree's top:
 *
 * <pre>
 * [doc:build:begin]
 * javac -cp /usr/share/java/swt4.jar:build/java/framecaster.jar -d build/examples examples/ViewApp.java
 * java -Dframecaster.library=build/src/libFramecaster.so \
 *      -cp /usr/share/java/swt4.jar:build/java/framecaster.jar:build/examples ViewApp 7
 * [doc:build:end]
 * </pre>
 *
 * With the Debian packages the jar is /usr/share/java/framecaster.jar and Java finds the
 * library by itself: {@code -Dframecaster.library} is not needed.
 */
public final class ViewApp {
    private ViewApp() {
    }

    public static void main(String[] args) {
        int channel = Integer.parseInt(args[0]);
        Display display = new Display();
        Shell shell = new Shell(display);
        shell.setText("Framecaster " + Framecaster.getVersion() + ", channel " + channel);
        shell.setLayout(new FillLayout());
        shell.setSize(660, 520);
        // [doc:view:begin]
        Framecaster view = new Framecaster(shell, SWT.NONE);
        view.init(channel);   // listen on the channel; disposing the widget calls unInit
        // [doc:view:end]
        view.addStreamListener(new StreamListener() {
            @Override
            public void streamStarted(int width, int height) {
                System.out.println("started " + width + "x" + height);
            }

            @Override
            public void streamStopped() {
                System.out.println("stopped after " + view.getFramesReceived() + " frames");
            }
        });
        Thread input = new Thread(() -> {
            try {
                while (System.in.read() >= 0) {
                    // only the end matters
                }
            } catch (IOException e) {
                // an unreadable input ends the window all the same
            }
            display.asyncExec(() -> {
                if (!shell.isDisposed()) {
                    shell.close();
                }
            });
        });
        input.setDaemon(true);
        input.start();
        shell.open();
        System.out.println("listening on channel " + channel);
        while (!shell.isDisposed()) {
            if (!display.readAndDispatch()) {
                display.sleep();
            }
        }
        display.dispose();
    }
}
