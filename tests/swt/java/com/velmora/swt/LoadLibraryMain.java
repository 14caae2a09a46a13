package com.velmora.swt;

/** Initializes the widget class, which loads the native library, and says so. */
public final class LoadLibraryMain {
    private LoadLibraryMain() {
    }

    public static void main(String[] args) throws ClassNotFoundException {
        Class.forName("com.velmora.swt.Framecaster");
        System.out.println("library loaded");
    }
}
