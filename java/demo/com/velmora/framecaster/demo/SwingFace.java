package com.velmora.framecaster.demo;

import java.awt.Dimension;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.awt.image.BufferedImage;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicReference;

import javax.swing.JFrame;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

import com.velmora.framecaster.swing.FramecasterPanel;

/** The demo's window with a {@link FramecasterPanel}. */
final class SwingFace implements ViewDemo.Face {
    private final FramecasterPanel panel;
    private JFrame window;

    SwingFace(ViewDemo.Checksums checksums) {
        panel = new FramecasterPanel() {
            private static final long serialVersionUID = 1L;

            @Override
            protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
                checksums.start(frame);
                super.start(width, height, bytesPerPixel, frame);
            }

            @Override
            protected void render() {
                checksums.render();
                super.render();
            }

            @Override
            protected void stop() {
                super.stop();
                checksums.stop();
            }
        };
    }

    @Override
    public void open(String title, int channel, Runnable closed) throws Exception {
        SwingUtilities.invokeAndWait(() -> {
            window = new JFrame(title);
            window.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
            panel.setPreferredSize(new Dimension(ViewDemo.WIDTH, ViewDemo.HEIGHT));
            window.add(panel);
            window.pack();
            window.addWindowListener(new WindowAdapter() {
                @Override
                public void windowClosed(WindowEvent event) {
                    closed.run();
                }
            });
            window.setVisible(true);
        });
        // The channel must exist before framecast opens it.
        panel.init(channel);
    }

    @Override
    public void close() {
        SwingUtilities.invokeLater(() -> window.dispose());
    }

    @Override
    public long framesPainted() {
        return panel.getFramesPainted();
    }

    @Override
    public long framesReceived() {
        return panel.getFramesReceived();
    }

    @Override
    public BufferedImage picture() throws Exception {
        AtomicReference<BufferedImage> picture = new AtomicReference<>();
        SwingUtilities.invokeAndWait(() -> {
            BufferedImage image = new BufferedImage(panel.getWidth(), panel.getHeight(), BufferedImage.TYPE_INT_RGB);
            panel.paint(image.getGraphics());
            picture.set(image);
        });
        return picture.get();
    }
}
