package com.velmora.framecaster.demo;

import java.awt.image.BufferedImage;
import java.nio.ByteBuffer;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.FutureTask;

import javafx.application.Platform;
import javafx.scene.Scene;
import javafx.scene.image.PixelReader;
import javafx.scene.image.WritableImage;
import javafx.scene.layout.StackPane;
import javafx.stage.Stage;

import com.velmora.framecaster.fx.FramecasterView;

/** The demo's window with a {@link FramecasterView}. */
final class FxFace implements ViewDemo.Face {
    private final ViewDemo.Checksums checksums;
    private FramecasterView view;
    private Stage stage;

    FxFace(ViewDemo.Checksums checksums) {
        this.checksums = checksums;
    }

    @Override
    public void open(String title, int channel, Runnable closed) throws Exception {
        CountDownLatch started = new CountDownLatch(1);
        Platform.startup(started::countDown);
        Platform.setImplicitExit(false);
        started.await();
        FutureTask<Void> opening = new FutureTask<>(() -> {
            view = new FramecasterView() {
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
            stage = new Stage();
            stage.setTitle(title);
            stage.setScene(new Scene(new StackPane(view), ViewDemo.WIDTH, ViewDemo.HEIGHT));
            // Taking the view out of its scene closes its channel.
            stage.setOnHidden(event -> {
                ((StackPane) view.getParent()).getChildren().clear();
                closed.run();
            });
            stage.show();
            return null;
        });
        Platform.runLater(opening);
        opening.get();
        // The channel must exist before framecast opens it.
        view.init(channel);
    }

    @Override
    public void close() {
        Platform.runLater(() -> stage.hide());
    }

    @Override
    public long framesPainted() {
        return view.getFramesPainted();
    }

    @Override
    public long framesReceived() {
        return view.getFramesReceived();
    }

    @Override
    public BufferedImage picture() throws Exception {
        FutureTask<BufferedImage> taking = new FutureTask<>(() -> {
            WritableImage snapshot = view.snapshot(null, null);
            int width = (int) snapshot.getWidth();
            int height = (int) snapshot.getHeight();
            BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            PixelReader pixels = snapshot.getPixelReader();
            for (int y = 0; y < height; y++) {
                for (int x = 0; x < width; x++) {
                    image.setRGB(x, y, pixels.getArgb(x, y));
                }
            }
            return image;
        });
        Platform.runLater(taking);
        return taking.get();
    }
}
