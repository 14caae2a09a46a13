import java.io.IOException;

import com.velmora.swt.Framecaster;
import org.eclipse.swt.SWT;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

/**
 * The widget as a user's program runs it from the installed jar: java -cp
 * /usr/share/java/framecaster.jar:. InstalledView CHANNEL. It prints "listening" once the
 * view listens on CHANNEL and, after a line on standard input, "received N" and exits.
 */
public final class InstalledView {
    private InstalledView() {
    }

    public static void main(String[] args) {
        Display display = new Display();
        Shell shell = new Shell(display);
        shell.setSize(160, 120);
        Framecaster view = new Framecaster(shell, SWT.NONE);
        view.setSize(160, 120);
        shell.open();
        view.init(Integer.parseInt(args[0]));
        System.out.println("listening");
        System.out.flush();
        Thread waiter = new Thread(() -> {
            try {
                System.in.read();
            } catch (IOException e) {
                // End of input ends the view all the same.
            }
            display.asyncExec(() -> {
                System.out.println("received " + view.getFramesReceived());
                shell.dispose();
            });
        });
        waiter.setDaemon(true);
        waiter.start();
        while (!shell.isDisposed()) {
            if (!display.readAndDispatch()) {
                display.sleep();
            }
        }
        display.dispose();
    }
}
